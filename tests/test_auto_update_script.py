"""The update script: its text, and real runs with bash over a temporary application folder."""

import importlib
import os
import stat
import subprocess

import pytest

from support.update import (make_exe, new_exe_script, old_exe_script, run_update_script,
                            snapshot, start_old_exe, wait_until)

MANIFEST = "manifest-linux-x64.json"
# Every character that a careless quoting would hand to the shell.
ODD = "it's \"q\" $HOME `x` \\b (1)+[a]*.txt"


@pytest.fixture
def mod():
    return importlib.import_module("orvane_cmd.auto_update")


@pytest.fixture
def running_exe(mod, monkeypatch):
    """Make the module see `path` as the running executable."""
    def set_exe(path):
        monkeypatch.setattr(mod.sys, "executable", os.fspath(path))
        return os.fspath(path)
    return set_exe


def read_script(path):
    with open(path, "rb") as fh:
        return fh.read().decode("utf-8")


# -- the text ------------------------------------------------------------------

@pytest.mark.parametrize("manifest_name, to_delete, new_exe, renamed", [
    (MANIFEST, ["a.txt", "sub/b c.txt"], "/opt/App/Tarn", False),
    (None, [], None, False),
    ("", [], "", False),
    (MANIFEST, [], "relative/Other", False),
    (MANIFEST, [], "/opt/App/TARN", False),     # same name in another letter case
    (MANIFEST, ["x"], "/opt/App/Other", True),
])
def test_script_lines(mod, tmp_path, running_exe, manifest_name, to_delete, new_exe, renamed):
    make_exe(tmp_path / "App" / "Tarn", "exit 0\n")
    exe = running_exe(tmp_path / "App" / "Tarn")
    app, stage = str(tmp_path / "app"), str(tmp_path / "stage")
    os.mkdir(app)
    path = mod._generate_update_script(app, stage, iter(to_delete), manifest_name=manifest_name,
                                       new_exe_path=new_exe)
    assert path == os.path.join(app, "update.sh")
    text = read_script(path)
    assert not text.endswith("\n")
    lines = text.split("\n")
    log = f"'{app}/update_crash.log'"
    target = new_exe if new_exe and os.path.isabs(new_exe) else exe
    expected = [
        "#!/bin/bash",
        lines[1],  # the wait loop, checked by running it below
        f"if ! cp -rf '{stage}'/. '{app}'/ 2>> {log}; then",
        f'    echo "[Update] cp failed, update aborted." >> {log}',
        "    exit 1",
        "fi",
    ]
    if manifest_name:
        expected.append(f"cp -f '{stage}/{MANIFEST}' '{app}/{MANIFEST}' 2>/dev/null")
    expected.append(f"rm -rf '{stage}'")
    expected += [f"rm -f '{app}/{rel}'" for rel in to_delete]
    expected.append(f"nohup '{target}' > /dev/null 2>&1 &")
    if renamed:
        expected += ["sleep 3", f"rm -f '{exe}' 2>/dev/null"]
    expected.append('rm -- "$0"')
    assert lines == expected
    assert lines[1].startswith("while ") and f"'{exe}'" in lines[1]


def test_script_replaces_old_file_with_mode_755_and_utf8(mod, tmp_path, running_exe):
    running_exe("/opt/App/Tarn")
    app = tmp_path / "app"
    app.mkdir()
    old = app / "update.sh"
    old.write_text("old script that is longer than nothing at all\n" * 50)
    old.chmod(0o600)
    stage = tmp_path / "stäge ü"
    mod._generate_update_script(str(app), str(stage), [])
    assert stat.S_IMODE(old.stat().st_mode) == 0o755
    text = old.read_bytes().decode("utf-8")
    assert "old script" not in text
    assert f"rm -rf '{stage}'" in text.split("\n")


@pytest.mark.parametrize("name", ["a b", "it's", 'd"q', "$HOME", "\\b", "`x`", "*", ODD])
def test_quoted_paths_reach_bash_unchanged(mod, tmp_path, running_exe, name):
    running_exe("/opt/App/Tarn")
    app = tmp_path / "app"
    app.mkdir()
    script = mod._generate_update_script(str(app), str(tmp_path / "stage"), [name])
    line = [ln for ln in read_script(script).split("\n") if ln.startswith("rm -f ")][0]
    # Let bash parse the deletion line and print the word it would delete.
    out = subprocess.run(["bash", "-c", "printf '%s' " + line[len("rm -f "):]],
                         capture_output=True, check=True).stdout.decode("utf-8")
    assert out == os.path.join(str(app), name)


# -- real runs -------------------------------------------------------------------

def lay_out(tmp_path, folder_name, exe_name):
    app = tmp_path / folder_name
    stage = tmp_path / "orvane_update_ $x 'q'"
    exe = app / exe_name
    (app / "sub dir").mkdir(parents=True)
    (app / "data.txt").write_text("old")
    (app / "keep.txt").write_text("keep")
    (app / ODD).write_text("old odd")
    (app / "gone $x 'q'.txt").write_text("to delete")
    (app / "sub dir" / 'gone \\b "d".txt').write_text("to delete")
    (app / MANIFEST).write_text('{"version": "1"}')
    (stage / "sub dir").mkdir(parents=True)
    (stage / "data.txt").write_text("new")
    (stage / ODD).write_text("new odd")
    (stage / ".hidden").write_bytes(b"\x00hidden")
    (stage / "sub dir" / "new 'file'.bin").write_bytes(bytes(range(256)) * 300)
    (stage / MANIFEST).write_text('{"version": "2"}')
    to_delete = ["gone $x 'q'.txt", 'sub dir/gone \\b "d".txt', "never there.txt"]
    return app, stage, exe, to_delete


def expected_after(app, stage, to_delete):
    want = snapshot(app)
    want.update(snapshot(stage))
    for rel in to_delete:
        want.pop(rel, None)
    # The copy's error output is appended to the crash log, which the redirection
    # creates even when the copy says nothing.
    want.setdefault("update_crash.log", b"")
    return want


def written(path):
    # The new executable runs detached: its record may exist before its line
    # has been written.
    return path.exists() and path.read_text().endswith("\n")


@pytest.mark.parametrize("folder_name, exe_name", [
    ("my app (x86) +1.0 [beta]", "Tarn wick"),
    ("app $HOME 'q' \"d\" \\b", "Tarnwick"),
    # The script's own command line, `bash <app>/update.sh`, holds this path.
    ("app", "update"),
])
def test_script_waits_for_old_exe_then_installs(mod, tmp_path, running_exe, folder_name, exe_name):
    app, stage, exe, to_delete = lay_out(tmp_path, folder_name, exe_name)
    seen, record = tmp_path / "old-saw.txt", tmp_path / "record.txt"
    make_exe(exe, old_exe_script(app / "data.txt", seen))
    make_exe(stage / exe_name, new_exe_script(record))
    running_exe(exe)
    want = expected_after(app, stage, to_delete)

    old = start_old_exe(exe)
    try:
        script = mod._generate_update_script(str(app), str(stage), to_delete,
                                             manifest_name=MANIFEST, new_exe_path=str(exe))
        result = run_update_script(script)
    finally:
        old.wait(30)
    assert result.returncode == 0, result.stderr
    # The old process still saw the old file when it ended: nothing was copied before.
    # (Had it copied early, the old stand-in would have been overwritten while
    # running and left no record, or recorded the new text.)
    assert (seen.read_text() if seen.exists() else None) == "old\n"
    assert wait_until(lambda: written(record))
    assert record.read_text() == f"started {exe}\n"
    assert snapshot(app) == want
    assert (app / MANIFEST).read_text() == '{"version": "2"}'
    assert not stage.exists()
    assert not (app / "update.sh").exists()


def test_renamed_exe_starts_new_and_removes_old(mod, tmp_path, running_exe):
    app, stage, exe, to_delete = lay_out(tmp_path, "my app", "Tarnwick")
    record = tmp_path / "record.txt"
    make_exe(exe, "exit 0\n")
    new_exe = app / "Tarnwick Next"
    make_exe(stage / new_exe.name, new_exe_script(record))
    running_exe(exe)
    want = expected_after(app, stage, to_delete)
    del want[exe.name]

    script = mod._generate_update_script(str(app), str(stage), to_delete,
                                         manifest_name=MANIFEST, new_exe_path=str(new_exe))
    result = run_update_script(script)
    assert result.returncode == 0, result.stderr
    assert wait_until(lambda: written(record))
    assert record.read_text() == f"started {new_exe}\n"
    assert not exe.exists()
    assert snapshot(app) == want


def test_failed_copy_aborts_and_keeps_staging(mod, tmp_path, running_exe):
    app, stage, exe, to_delete = lay_out(tmp_path, "my app", "Tarnwick")
    record = tmp_path / "record.txt"
    make_exe(exe, "exit 0\n")
    make_exe(stage / exe.name, new_exe_script(record))
    # A staged folder where the installation has a file: cp cannot merge them.
    (app / "blocker").write_text("file")
    (stage / "blocker").mkdir()
    (stage / "blocker" / "x.txt").write_text("x")
    (app / "update_crash.log").write_text("earlier crash\n")
    running_exe(exe)

    script = mod._generate_update_script(str(app), str(stage), to_delete,
                                         manifest_name=MANIFEST, new_exe_path=str(exe))
    result = run_update_script(script)
    assert result.returncode == 1
    log = (app / "update_crash.log").read_text().split("\n")
    assert log[0] == "earlier crash"
    assert log[-2:] == ["[Update] cp failed, update aborted.", ""]
    assert any("cp:" in line for line in log[1:-2])   # cp's own complaint is kept too
    assert stage.is_dir() and (stage / "data.txt").read_text() == "new"
    assert (app / "update.sh").exists()
    assert (app / "gone $x 'q'.txt").exists()
    assert not record.exists()   # the script ended before the start line


def test_an_executable_path_that_names_no_file_falls_back_to_the_process_own(mod, tmp_path,
                                                                            running_exe):
    # A standalone build's interpreter reports "<app folder>/python", a file that
    # does not exist: waiting for it would not wait, restarting it would fail.
    running_exe(tmp_path / "python")
    app = tmp_path / "app"
    app.mkdir()
    text = read_script(mod._generate_update_script(str(app), str(tmp_path / "stage"), []))
    own = os.path.realpath("/proc/self/exe")
    assert f"nohup '{own}' > /dev/null 2>&1 &" in text.split("\n")
    assert f"*'{own}'*" in text.split("\n")[1]
