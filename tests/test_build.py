"""The build command driven end to end in a template workspace with a fake compiler."""

import json
import os
import re
import shutil
import subprocess
import sys
import types
import uuid

import psutil
import pytest

from support.workspace import compiler_call, plan_compiler, unique_app_name
from orvane_cmd import build

ELAPSED = re.compile(r"\[builder\] total build time: \d+ min \d+\.\d sec")


def run_build(capsys):
    try:
        build.build()
        error = None
    except BaseException as exc:  # noqa: BLE001 - the test inspects it
        error = exc
    return error, capsys.readouterr().out.split("\n")


def test_build_streams_the_compiler_and_finishes_the_output_folder(workspace, capsys):
    error, lines = run_build(capsys)
    assert error is None
    os_label, arch, display, icon = build.get_platform()
    app = workspace.app
    folder = f"{app}-1.0.0-{display}"
    args = build.build_compiler_args(app, "1.0.0", os_label, icon, build.load_config())

    assert lines[:4] == [
        f"[builder] app: {app}  version: 1.0.0",
        "[builder] apps.json generated",
        f"[builder] platform: {display} ({os_label}/{arch})",
        "[builder] Orvane args: " + " ".join(args[1:]),
    ]
    # Compiler output: names replaced in both spellings, lower case kept,
    # stderr merged, undecodable bytes replaced, CRLF normalised.
    assert lines[4:9] == [
        f"Orvane-Options: compiling {app}.py",
        "ORVANE_CACHE and Orvane and nuitka",
        "Orvane: warning on stderr",
        "bad bytes \ufffd\ufffd end",
        "Orvane: done",
    ]
    assert lines[9] == f"[builder] renamed: build/{app}.dist -> build/{folder}"
    # Two separate node_modules folders, each with its own line; the nested one goes silently.
    assert sorted(lines[10:12]) == [f"[builder] removed: build/{folder}/a/b/node_modules",
                                    f"[builder] removed: build/{folder}/web/node_modules"]
    assert lines[12:] == [
        f"[builder] generated build/{folder}/manifest-{os_label}-{arch}.json: 10 files",
        f"[builder] copied to build/manifest-{os_label}-{arch}.json",
        f"[builder] build.json: build/{folder}/build.json",
        "",
        "[builder] build complete!",
        f"[builder] output dir: build/{folder}",
        f"[builder] manifest: build/manifest-{os_label}-{arch}.json",
        "",
        lines[-2],
        "",
    ]
    assert ELAPSED.fullmatch(lines[-2])

    call = compiler_call(workspace.root)
    assert call["argv"] == args[1:] and "Orvane" not in call["argv"]
    assert call["env"] == {"DJANGO_SETTINGS_MODULE": "orvane.server.server.settings",
                           "RUN_MAIN": "true", "PYTHONIOENCODING": "utf-8",
                           "PYTHONPATH": f"{workspace.root}:{workspace.root}/orvane"}

    out = os.path.join("build", folder)
    assert not os.path.exists(f"{app}.py")
    assert not os.path.exists(os.path.join("build", f"{app}.dist"))
    for root, dirs, _ in os.walk(out):
        assert "node_modules" not in dirs
    assert os.path.isfile(os.path.join(out, "docs", "node_modules"))
    with open(os.path.join(out, "build.json"), encoding="utf-8") as fh:
        assert fh.read() == '{\n  "COMMUNITY_KEY": "key-from-token"\n}'
    name = f"manifest-{os_label}-{arch}.json"
    with open(os.path.join(out, name), "rb") as a, open(os.path.join("build", name), "rb") as b:
        text = a.read()
        assert text == b.read()
    manifest = json.loads(text)
    assert list(manifest)[:4] == ["app_name", "version", "os", "arch"]
    assert sorted(manifest["files"]) == sorted([
        f"{app}.bin", ".gitignore", "setup.ini", "splash.png", "apps.json",
        "tarnwick/server.py", "tarnwick/receiver.py", "tarnwick/files.py", "tarnwick/task.py",
        "données/é.txt"])


def test_rebuild_replaces_the_output_folder_instead_of_merging(workspace, capsys):
    assert run_build(capsys)[0] is None
    display = build.get_platform()[2]
    stale = os.path.join("build", f"{workspace.app}-1.0.0-{display}", "stale.txt")
    open(stale, "w").close()
    assert run_build(capsys)[0] is None
    assert not os.path.exists(stale)


@pytest.mark.parametrize("env, key", [
    ({}, "key-from-token"),
    ({"COMMUNITY_KEY": "ci-key"}, "key-from-token"),
    ({"GITHUB_ACTIONS": "True", "COMMUNITY_KEY": "ci-key"}, "key-from-token"),
    ({"GITHUB_ACTIONS": "true", "COMMUNITY_KEY": "ci-key"}, "ci-key"),
    ({"GITEE_PIPELINE_NAME": "p", "COMMUNITY_KEY": "ci-ключ"}, "ci-ключ"),
    ({"GITEE_REPO": "r", "COMMUNITY_KEY": "ci-key"}, "ci-key"),
])
def test_community_key_comes_from_ci_or_the_token_package(workspace, capsys, monkeypatch, env, key):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert run_build(capsys)[0] is None
    display = build.get_platform()[2]
    with open(os.path.join("build", f"{workspace.app}-1.0.0-{display}", "build.json"), encoding="utf-8") as fh:
        assert json.load(fh) == {"COMMUNITY_KEY": key}


@pytest.mark.parametrize("env", [{"GITHUB_ACTIONS": "true"}, {"GITEE_REPO": "r", "COMMUNITY_KEY": ""}])
def test_ci_run_without_a_key_stops_before_reading_the_workspace(workspace, capsys, monkeypatch, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with open("builder.toml", "w") as fh:
        fh.write("[build\n")  # would raise a parse error if it were read
    os.remove("launcher.py")
    error, lines = run_build(capsys)
    assert isinstance(error, RuntimeError) and "COMMUNITY_KEY" in str(error)
    assert lines[0] == str(error) and lines[1] == "" and ELAPSED.fullmatch(lines[2])
    assert lines[3:] == [""]
    assert not os.path.exists("build") and not os.path.exists("apps.json")


@pytest.mark.parametrize("env, from_env", [
    ({"APP_NAME": "E", "BASE_VERSION": "9.9"}, True),
    ({"APP_NAME": "E"}, False),
    ({"BASE_VERSION": "9.9", "APP_NAME": ""}, False),
])
def test_name_and_version_from_environment_only_when_both_are_set(
        workspace, capsys, monkeypatch, env, from_env):
    env_app = unique_app_name()
    for name, value in env.items():
        monkeypatch.setenv(name, env_app if value == "E" else value)
    error, lines = run_build(capsys)
    assert error is None
    app, version = (env_app, "9.9") if from_env else (workspace.app, "1.0.0")
    assert lines[0] == f"[builder] app: {app}  version: {version}"
    assert [d for d in os.listdir("build") if d.startswith(f"{app}-{version}-")]


def test_environment_name_without_launcher_fails_at_the_entry_script_copy(workspace, capsys, monkeypatch):
    monkeypatch.setenv("APP_NAME", unique_app_name())
    monkeypatch.setenv("BASE_VERSION", "2")
    os.remove("launcher.py")
    error, lines = run_build(capsys)
    assert isinstance(error, FileNotFoundError) and error.filename == "launcher.py"
    assert ELAPSED.fullmatch(lines[-2])


@pytest.mark.parametrize("status", [2, -9])
def test_failed_compile_raises_with_the_status_and_keeps_the_entry_script(workspace, capsys, status):
    plan_compiler(workspace.root, exit=status)
    error, lines = run_build(capsys)
    assert isinstance(error, RuntimeError)
    assert str(error) == f"Orvane compilation failed, exit code: {status}"
    assert "bad bytes \ufffd\ufffd end" in lines
    assert lines[-3:-1] == ["", lines[-2]] and ELAPSED.fullmatch(lines[-2])
    assert os.path.isfile(f"{workspace.app}.py")
    assert not os.path.exists(os.path.join("build", f"{workspace.app}-1.0.0-{build.get_platform()[2]}"))


def test_missing_compiler_output_warns_then_the_manifest_step_fails(workspace, capsys):
    with open(os.path.join("nuitka", "__main__.py"), "w") as fh:
        fh.write("print('Nuitka: nothing built')\n")
    error, lines = run_build(capsys)
    display = build.get_platform()[2]
    assert str(error) == f"Build output directory does not exist: build/{workspace.app}-1.0.0-{display}"
    assert f"[builder] warning: neither build/{workspace.app}.dist nor .app bundle exists" in lines
    assert ELAPSED.fullmatch(lines[-2])


def test_elapsed_time_line_format(workspace, capsys, monkeypatch):
    clock = iter([1000.0, 1754.06])
    monkeypatch.setattr(build, "time", types.SimpleNamespace(time=lambda: next(clock)))
    monkeypatch.setenv("GITHUB_ACTIONS", "true")
    error, lines = run_build(capsys)
    assert isinstance(error, RuntimeError)
    assert lines[-2] == "[builder] total build time: 12 min 34.1 sec"


@pytest.mark.parametrize("text, result", [
    ('app_name = "a"\nversion = "1"\nversion = "2"\n', ("a", "2")),
    ('app_name="my app" # the name\nversion\t=  "1.0"  \n', ("my app", "1.0")),
    ('  app_name = "indented"\napp_name = "x"\nversion = "1"\n', ("x", "1")),
    ('app_name = "a"; version = "ignored"\nversion = "3"\r\n', ("a", "3")),
    ("app_name = 'single'\nversion = \"1\"\n", "Cannot read app_name from launcher.py"),
    ('app_name = ""\nversion = "1"\n', "Cannot read app_name from launcher.py"),
    ('APP_NAME = "a"\napp_name = "ü"\n', "Cannot read version from launcher.py"),
])
def test_launcher_metadata(tmp_path, monkeypatch, text, result):
    monkeypatch.chdir(tmp_path)
    with open("launcher.py", "w", encoding="utf-8", newline="") as fh:
        fh.write(text)
    if isinstance(result, tuple):
        assert build.read_launcher_meta() == result
    else:
        with pytest.raises(RuntimeError) as info:
            build.read_launcher_meta()
        assert str(info.value) == result


def test_launcher_metadata_missing_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        build.read_launcher_meta()
    assert str(info.value) == "launcher.py not found: " + os.path.join(str(tmp_path), "launcher.py")


@pytest.mark.parametrize("fails", [False, True])
def test_app_discovery_runs_with_argv_cut_and_restored_only_on_success(workspace, capsys, monkeypatch, fails):
    with open("discovered_apps.py", "w") as fh:
        fh.write("import sys\nseen = []\ndef main(folder):\n    seen.append((folder, list(sys.argv)))\n"
                 f"    if {fails}:\n        raise ValueError('discovery failed')\n")
    monkeypatch.setattr(sys, "argv", ["orvane", "build", "extra"])
    if fails:
        with pytest.raises(ValueError):
            build.generate_apps_json()
        assert sys.argv == ["orvane"]
    else:
        build.generate_apps_json()
        assert sys.argv == ["orvane", "build", "extra"]
        assert capsys.readouterr().out == "[builder] apps.json generated\n"
    assert sys.path[0] == workspace.root
    assert sys.modules["discovered_apps"].seen == [(workspace.root, ["orvane"])]


@pytest.mark.parametrize("system, machine, expected", [
    ("Windows", "AMD64", ("windows", "x64", "Windows", "--windows-icon-from-ico=logo.ico")),
    ("Darwin", "arm64", ("macos", "arm64", "macOS", "--macos-app-icon=logo.icns")),
    ("Linux", "aarch64", ("linux", "arm64", "Linux", "--linux-icon=logo.png")),
    ("Linux", "armv7l", ("linux", "x64", "Linux", "--linux-icon=logo.png")),
    ("windows", "ARM64", ("linux", "arm64", "Linux", "--linux-icon=logo.png")),
])
def test_platform_labels(monkeypatch, system, machine, expected):
    monkeypatch.setattr(build, "platform", types.SimpleNamespace(system=lambda: system,
                                                                  machine=lambda: machine))
    assert build.get_platform() == expected


def test_compiler_arguments_defaults_per_system(monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 8)
    linux = build.build_compiler_args("app", "1.2", "linux", "--linux-icon=logo.png", {})
    assert len(linux) == 86 and linux[:3] == ["Orvane", "app.py", "--mode=standalone"]
    assert "--jobs=7" in linux and "--copyright=Copyright (c) 2020 app" in linux
    assert ("--file-description=No-environment delivery tool for Python apps Compile to binary "
            "\u00b7 Cross-platform \u00b7 Incremental updates \u00b7 Source code protection") in linux
    pairs = linux[17:69]
    assert pairs[0::2] == ["--include-package=" + p for p in build.DEFAULT_INCLUDE_PACKAGES]
    assert pairs[1::2] == ["--include-package-data=" + p for p in build.DEFAULT_INCLUDE_PACKAGES]
    windows = build.build_compiler_args("app", "1.2", "windows", "--w", {})
    assert len(windows) == 87 and windows[17] == "--windows-console-mode=disable"
    mac = build.build_compiler_args("app", "1.2", "macos", "--m", {})
    assert mac[17:21] == ["--macos-app-name=app", "--macos-app-version=1.2",
                          "--macos-signed-app-name=app", "--macos-app-console-mode=disable"]
    assert len(mac) == 90


@pytest.mark.parametrize("count, jobs", [(1, 1), (None, 3), (2, 1), (16, 15)])
def test_compiler_job_count(monkeypatch, count, jobs):
    monkeypatch.setattr(os, "cpu_count", lambda: count)
    assert build.build_compiler_args("a", "1", "linux", "--i", {})[6] == f"--jobs={jobs}"


def test_builder_toml_extras_follow_the_defaults_without_repeats(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert build.load_config() == {}
    with open("builder.toml", "w", encoding="utf-8") as fh:
        fh.write('title = "x"\n[build]\ninclude_packages = ["django", "extra", "extra", "zed"]\n'
                 'include_modules = ["m1"]\nnofollow_import_to = ["tkinter"]\n'
                 'include_data_files = ["a.txt=b.txt", "setup.ini=setup.ini"]\nother = 1\n')
    config = build.load_config()
    args = build.build_compiler_args("a", "1", "linux", "--i", config)
    assert len(args) == 86 + 4 + 1 + 1 + 1
    i = args.index("--include-package-data=PIL")
    assert args[i + 1:i + 5] == ["--include-package=extra", "--include-package-data=extra",
                                 "--include-package=zed", "--include-package-data=zed"]
    assert args.count("--include-package=django") == 1
    assert args[args.index("--include-module=orvane_cmd") + 1] == "--include-module=m1"
    assert args[args.index("--nofollow-import-to=node_modules") + 1] == "--nofollow-import-to=tkinter"
    assert args[-1] == "--include-data-file=a.txt=b.txt"
    with open("builder.toml", "w", encoding="utf-8") as fh:
        fh.write("[tool]\nx = 1\n")
    assert build.load_config() == {}
    with open("builder.toml", "w", encoding="utf-8") as fh:
        fh.write("[build\n")
    with pytest.raises(Exception) as info:
        build.load_config()
    assert type(info.value).__module__.startswith("tomlkit")


def test_compiler_arguments_keep_no_reference_to_their_inputs():
    extra = "".join(["extra", "-package"])
    default = build.DEFAULT_INCLUDE_MODULES[0]
    config = {key: [extra] for key in ("include_packages", "include_modules",
                                       "nofollow_import_to", "include_data_files")}
    before = sys.getrefcount(extra), sys.getrefcount(default)
    for _ in range(1000):
        build.build_compiler_args("a", "1", "linux", "--i", config)
    assert (sys.getrefcount(extra), sys.getrefcount(default)) == before


@pytest.fixture
def decoy(tmp_path):
    """A real process whose name is unique to this test."""
    name = "zzorv" + uuid.uuid4().hex[:8]
    exe = tmp_path / name
    shutil.copy(shutil.which("sleep"), exe)
    proc = subprocess.Popen([str(exe), "60"])
    yield name, proc
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def test_leftover_process_is_killed_by_name_prefix(decoy, capsys):
    name, proc = decoy
    build.kill_app_process(name[:9].upper())
    assert proc.wait(timeout=10) == -9
    assert capsys.readouterr().out == f"[builder] killed leftover process: {name} (PID {proc.pid})\n"


def test_builder_and_its_parent_are_never_killed(monkeypatch, capsys):
    killed = []

    class Proc:
        def __init__(self, pid, name, error=None):
            self.pid, self.info, self.error = pid, {"pid": pid, "name": name}, error

        def kill(self):
            if self.error:
                raise self.error
            killed.append(self.pid)

    listing = [Proc(os.getpid(), "MyApp"), Proc(os.getppid(), "myapp.exe"),
               Proc(999991, "myapp-helper"), Proc(999992, None), Proc(999993, "other"),
               Proc(999994, "MYAPP", psutil.AccessDenied(999994))]
    monkeypatch.setattr(psutil, "process_iter", lambda attrs: iter(listing))
    build.kill_app_process("myApp")
    assert killed == [999991]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[builder] killed leftover process: myapp-helper (PID 999991)"
    assert lines[1].startswith("[builder] failed to kill process myapp: ")
    assert lines[1] == "[builder] failed to kill process myapp: " + str(psutil.AccessDenied(999994))
    assert len(lines) == 2


@pytest.mark.parametrize("made", ["dist", "app"])
def test_rename_takes_the_dist_or_the_app_bundle(tmp_path, monkeypatch, capsys, made):
    monkeypatch.chdir(tmp_path)
    os.makedirs(f"build/x.{made}/sub/node_modules/node_modules")
    os.makedirs("build/x-1-Linux/old")
    build.rename_dist_folder("x", "x-1-Linux")
    label = "renamed" if made == "dist" else "renamed (.app)"
    assert capsys.readouterr().out.splitlines() == [
        f"[builder] {label}: build/x.{made} -> build/x-1-Linux",
        "[builder] removed: build/x-1-Linux/sub/node_modules"]
    assert sorted(os.listdir("build/x-1-Linux")) == ["sub"] and os.listdir("build/x-1-Linux/sub") == []
