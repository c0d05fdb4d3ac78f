"""Laying down a workspace, its settings file and the start banner."""

import configparser
import json
import logging
import os
import pty
import shutil
import subprocess
import sys

import pytest
import tomlkit

import orvane_cmd.init as init
import orvane_cmd.welcome as welcome
from support.scaffold import BANNER_LINE, TEMPLATE, lines, plain, run_python, tree

WORKSPACE_FILES = [".gitignore", "LICENSE", "launcher.py", "discovered_apps.py", "logo.icns",
                   "logo.png", "logo.ico", "splash.png", "sqlite3.def", "sqlite3.dll",
                   "README.md", "builder.toml"]
NOTICES = ["Copied 'tarnwick' folder to project.", "Copied 'tarnwick2' folder to project.",
           "Copied 'task.py' to tarnwick folder.", "Copied setup.ini to project."]


def banner_ok(out):
    """Empty line, five banner rows, empty line."""
    return (len(out) == 7 and out[0] == "" and out[6] == ""
            and all(BANNER_LINE.match(row) and "$" in row for row in out[1:6]))


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


@pytest.mark.parametrize("call, poetry_name", [
    ("create_file('shop')", "shop"),
    ("create_file('')", "orvane"),
    ("create_file()", "orvane"),
])
def test_fresh_workspace(tmp_path, call, poetry_name):
    # A child process whose stdout is a pipe: what a redirected console gets.
    got = run_python(f"""
        import orvane_cmd.init as init
        print(init.{call})
    """, cwd=tmp_path)
    assert got.stderr == ""
    out = got.stdout.splitlines()
    assert "\x1b" not in got.stdout
    assert out[:4] == NOTICES and banner_ok(out[4:11]) and out[11:] == ["True"]

    for name in WORKSPACE_FILES + ["setup.ini", "tarnwick/task.py"]:
        assert (tmp_path / name).is_file(), name
    for name in WORKSPACE_FILES:
        assert read(tmp_path / name) == read(os.path.join(TEMPLATE, name))
        assert os.stat(tmp_path / name).st_mtime == os.stat(os.path.join(TEMPLATE, name)).st_mtime
    assert tree(tmp_path / "tarnwick2") == tree(os.path.join(TEMPLATE, "tarnwick2"))
    assert os.listdir(tmp_path / "logs") == [] and os.listdir(tmp_path / "dbs") == []
    poetry = tomlkit.parse((tmp_path / "pyproject.toml").read_text("utf-8"))["tool"]["poetry"]
    template = tomlkit.parse(open(os.path.join(TEMPLATE, "pyproject.toml"), encoding="utf-8").read())
    assert (poetry["name"], poetry["version"]) == (poetry_name, "0.0.1")
    assert poetry["description"] == template["tool"]["poetry"]["description"]
    assert poetry["dependencies"] == template["tool"]["poetry"]["dependencies"]


def test_colours_reach_a_terminal(tmp_path):
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", "import orvane_cmd.init as i; i.create_file('x')"],
                            cwd=tmp_path, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    data = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    proc.wait(timeout=60)
    os.close(master)
    text = data.decode().replace("\r\n", "\n")
    blue, cyan, reset = "\x1b[34m", "\x1b[36m", "\x1b[0m"
    assert blue + "Copied 'tarnwick' folder to project." + reset + "\n" in text
    rows = [row for row in text.split("\n") if "$" in row]
    assert len(rows) == 5 and all(r.startswith(cyan + "  ") and r.endswith(reset) for r in rows)


def test_second_call_changes_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert init.create_file("shop") is True
    capsys.readouterr()
    before = {p: (b, os.stat(tmp_path / p).st_mtime_ns) for p, b in tree(tmp_path).items()}
    assert init.create_file("other") is True
    assert banner_ok(lines(capsys))
    after = {p: (b, os.stat(tmp_path / p).st_mtime_ns) for p, b in tree(tmp_path).items()}
    assert after == before


def test_existing_files_are_kept(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    mine = {"pyproject.toml": "[tool.poetry]\nname = 'mine'\n", "launcher.py": "# mine\n",
            "tarnwick2": None, "logs": "a file where a folder would go"}
    for name, text in mine.items():
        if text is None:
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_text(text)
    assert init.create_file("shop") is True
    out = lines(capsys)
    assert "Copied 'tarnwick2' folder to project." not in out
    for name, text in mine.items():
        if text is None:
            assert os.listdir(tmp_path / name) == []
        else:
            assert (tmp_path / name).read_text() == text


@pytest.mark.parametrize("template, expected", [
    # other keys, comments and layout stay; name and version are replaced
    ('# head\n[tool.poetry]\nname = "x"  # the name\nversion = "9.9"\nlicense = "MIT"\n\n'
     '[tool.poetry.dependencies]\npython = "^3.10"\n',
     '# head\n[tool.poetry]\nname = "proj"  # the name\nversion = "0.0.1"\nlicense = "MIT"\n\n'
     '[tool.poetry.dependencies]\npython = "^3.10"\n'),
    ('[build-system]\nrequires = []\n',
     '[build-system]\nrequires = []\n\n[tool.poetry]\nname = "proj"\nversion = "0.0.1"\n'),
    ('[tool.black]\nline-length = 99\n',
     '[tool.black]\nline-length = 99\n\n[tool.poetry]\nname = "proj"\nversion = "0.0.1"\n'),
])
def test_pyproject_rewrite(tmp_path, monkeypatch, framework, template, expected):
    framework(files={"cmd/file/pyproject.toml": template})
    monkeypatch.chdir(tmp_path)
    assert init.create_file("proj") is True
    assert read(tmp_path / "pyproject.toml").decode() == expected


SETUP_CASES = [
    # (existing setup.ini, content afterwards (None: unchanged), notice)
    ("[project]\nname = Tarnwick\n# mine\n", None, None),
    ("[project]\nname = TARNWICK\n", None, None),
    ("; top\n[project]\nname = shop\nicon = a.png\n\n[other]\nKey = v\n",
     "[project]\nname = tarnwick\nicon = a.png\n\n[other]\nkey = v\n\n",
     "Updated project name to 'tarnwick' in setup.ini"),
    ("[other]\nkey = v\n", "[other]\nkey = v\n\n[project]\nname = tarnwick\n\n",
     "Added project name 'tarnwick' to setup.ini"),
    ("[project]\nicon = a.png\n", "[project]\nicon = a.png\nname = tarnwick\n\n",
     "Added project name 'tarnwick' to setup.ini"),
    ("", "[project]\nname = tarnwick\n\n", "Added project name 'tarnwick' to setup.ini"),
]


@pytest.mark.parametrize("existing, after, notice", SETUP_CASES)
def test_existing_setup_ini(tmp_path, monkeypatch, capsys, existing, after, notice):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "setup.ini").write_text(existing, encoding="utf-8")
    assert init.create_file() is True
    assert read(tmp_path / "setup.ini").decode() == (existing if after is None else after)
    out = lines(capsys)
    assert out[:3] == NOTICES[:3]
    assert out[3:-7] == ([notice] if notice else [])
    assert banner_ok(out[-7:])


def test_malformed_setup_ini_stops_the_layout(tmp_path, monkeypatch, capsys, caplog):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "setup.ini").write_text("name = shop\n", encoding="utf-8")
    with pytest.raises(configparser.Error) as parser_error:
        configparser.ConfigParser().read(str(tmp_path / "setup.ini"), encoding="utf-8")
    assert init.create_file("x") is False
    assert caplog.record_tuples == [
        ("root", logging.ERROR, "Error during file creation: " + str(parser_error.value))]
    assert lines(capsys) == NOTICES[:3]
    assert not (tmp_path / "logs").exists() and not (tmp_path / "dbs").exists()
    assert (tmp_path / "setup.ini").read_text() == "name = shop\n"


def test_template_setup_ini_name_is_kept_then_rewritten(tmp_path, monkeypatch, capsys, framework):
    framework(files={"cmd/file/setup.ini": "[project]\nname = shop\n"})
    monkeypatch.chdir(tmp_path)
    init.create_file()
    assert (tmp_path / "setup.ini").read_text() == "[project]\nname = shop\n"
    capsys.readouterr()
    init.create_file()
    assert (tmp_path / "setup.ini").read_text() == "[project]\nname = tarnwick\n\n"
    assert lines(capsys)[0] == "Updated project name to 'tarnwick' in setup.ini"


def test_incomplete_template(tmp_path, monkeypatch, capsys, caplog, framework):
    pkg = framework(drop=["cmd/file/setup.ini", "cmd/file/pyproject.toml", "templates"])
    monkeypatch.chdir(tmp_path)
    assert init.create_file("shop") is True
    template = os.path.join(str(pkg), "cmd", "file")
    assert caplog.record_tuples == [
        ("root", logging.WARNING,
         "Source pyproject.toml not found at " + os.path.join(template, "pyproject.toml")),
        ("root", logging.WARNING,
         "Setup.ini template not found: " + os.path.join(template, "setup.ini")),
    ]
    assert not (tmp_path / "pyproject.toml").exists() and not (tmp_path / "setup.ini").exists()
    assert (tmp_path / "launcher.py").is_file() and (tmp_path / "dbs").is_dir()
    out = lines(capsys)
    assert out[:3] == NOTICES[:3] and banner_ok(out[3:])


def test_sample_project_with_its_own_task_module(tmp_path, monkeypatch, capsys, framework):
    framework(files={"cmd/file/tarnwick/task.py": "# shipped with the sample\n"})
    monkeypatch.chdir(tmp_path)
    init.create_file()
    out = lines(capsys)
    assert "Copied 'task.py' to tarnwick folder." not in out
    assert out[:2] == NOTICES[:2] and out[2] == NOTICES[3]
    assert (tmp_path / "tarnwick" / "task.py").read_text() == "# shipped with the sample\n"


def test_failed_copies_are_logged_and_the_layout_goes_on(tmp_path, monkeypatch, capsys, caplog,
                                                         framework):
    # A template whose LICENSE is a folder and whose sample project is a file:
    # both copies fail, and the layout goes on without them.
    template = framework(drop=["cmd/file/LICENSE", "cmd/file/tarnwick"],
                         files={"cmd/file/LICENSE/x": "", "cmd/file/tarnwick": "not a folder"})
    template = template / "cmd" / "file"
    monkeypatch.chdir(tmp_path)
    expected = []
    for name, step, copy in (
            ("LICENSE", "LICENSE", shutil.copy2),
            ("tarnwick", "'tarnwick' folder", shutil.copytree)):
        with pytest.raises(OSError) as err:
            copy(template / name, tmp_path / name)
        expected.append(f"Failed to copy {step}: {err.value}")
    with pytest.raises(OSError) as err:
        shutil.copy2(os.path.join(TEMPLATE, "task.py"), os.path.join(tmp_path, "tarnwick", "task.py"))
    expected.append(f"Failed to copy 'task.py': {err.value}")

    assert init.create_file() is True
    assert [(lvl, msg) for _, lvl, msg in caplog.record_tuples] == [
        (logging.ERROR, text) for text in expected]
    out = lines(capsys)
    assert out[:2] == [NOTICES[1], NOTICES[3]] and banner_ok(out[2:])
    assert (tmp_path / "launcher.py").is_file() and (tmp_path / "logs").is_dir()


ENTRY_NAMES = ["logs", "dbs", "tarnwick", "tarnwick2", "pyproject.toml", "setup.ini",
               "tarnwick/task.py"] + WORKSPACE_FILES


@pytest.mark.parametrize("name", ENTRY_NAMES)
def test_dangling_link_is_an_entry(tmp_path, monkeypatch, caplog, name):
    ws, elsewhere = tmp_path / "ws", tmp_path / "elsewhere"
    (ws / name).parent.mkdir(parents=True)
    elsewhere.mkdir()
    (ws / name).symlink_to(elsewhere / "gone")
    monkeypatch.chdir(ws)

    assert init.create_file("shop") is True
    assert os.readlink(ws / name) == str(elsewhere / "gone")
    assert os.listdir(elsewhere) == []
    # Only the task module has nowhere to go when the sample project is a link to nowhere.
    errors = [msg for _, lvl, msg in caplog.record_tuples if lvl >= logging.WARNING]
    assert errors == ([f"Failed to copy 'task.py': [Errno 2] No such file or directory: "
                       f"'{ws / 'tarnwick' / 'task.py'}'"] if name == "tarnwick" else [])


def test_unwritable_pyproject_text_leaves_no_file(tmp_path, monkeypatch, capsys, caplog):
    monkeypatch.chdir(tmp_path)
    assert init.create_file("shop\udcff") is False
    [(level, message)] = [(lvl, msg) for _, lvl, msg in caplog.record_tuples]
    assert level == logging.ERROR and message.startswith(
        "Error during file creation: 'utf-8' codec can't encode character '\\udcff'")
    assert os.listdir(tmp_path) == []


def test_missing_framework_writes_nothing(tmp_path, monkeypatch, capsys, caplog, no_framework):
    monkeypatch.chdir(tmp_path)
    assert init.create_file("x") is False
    assert capsys.readouterr().out == ""
    [(logger, level, text)] = caplog.record_tuples
    assert (logger, level) == ("root", logging.ERROR)
    assert text.startswith("Error during file creation: ") and "orvane" in text
    assert os.listdir(tmp_path) == []


def test_logging_without_host_configuration(tmp_path):
    # With no logging set up, the first warning configures the root logger.
    got = run_python("""
        import os, sys
        sys.modules["orvane"] = None
        import orvane_cmd.init as init
        print(init.create_file())
    """, cwd=tmp_path)
    assert got.stdout == "False\n"
    assert got.stderr.startswith("ERROR:root:Error during file creation: ")


def test_welcome_prints_only_the_banner(capsys):
    assert welcome.welcome() is None
    out = capsys.readouterr().out
    assert banner_ok(plain(out).splitlines())
    assert plain(out).startswith("\n  ") and out.endswith("\n\n")


@pytest.mark.parametrize("blocked, failing", [
    ("tomlkit", {"init", "project", "plugins", "market"}),
    ("colorama", {"welcome", "init", "project", "plugins", "market"}),
    ("orvane.server.server.pkgcheck", {"market"}),
])
def test_load_time_imports_fail_only_their_modules(tmp_path, blocked, failing):
    modules = ["copyfile", "welcome", "init", "project", "plugins", "market", "changeapps",
               "createapp", "createapi"]
    got = run_python(f"""
        import importlib, json, sys
        sys.modules[{blocked!r}] = None
        result = {{}}
        for name in {modules!r}:
            try:
                importlib.import_module("orvane_cmd." + name)
                result[name] = "ok"
            except ImportError as e:
                result[name] = "failed"
        # a failed body leaves no module behind: a later import runs it again
        del sys.modules[{blocked!r}]
        retried = {{}}
        for name in [n for n in result if result[n] == "failed"]:
            retried[name] = "orvane_cmd." + name in sys.modules
            importlib.import_module("orvane_cmd." + name)
        print(json.dumps([result, retried]))
    """, cwd=tmp_path)
    assert got.returncode == 0, got.stderr
    result, retried = json.loads(got.stdout)
    assert {n for n, r in result.items() if r == "failed"} == failing
    assert retried == {n: False for n in failing}
