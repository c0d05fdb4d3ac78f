"""The update script: its text, and real runs with bash over a temporary application folder."""

import contextlib
import importlib
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

from support.update import (make_exe, new_exe_script, old_exe_script, run_update_script,
                            small_file_system, snapshot, start_old_exe, start_update_script,
                            wait_until)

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
    assert lines[0] == "#!/bin/bash"
    assert lines[1].startswith("while ") and f"'{exe}'" in lines[1]
    # The copy step (run for real below) ends in the abort on any failure.
    end = lines.index("fi", lines.index(f"if ! install_staged 2>> {log}; then"))
    assert lines[end - 3:end] == [f"if ! install_staged 2>> {log}; then",
                                  f'    echo "[Update] cp failed, update aborted." >> {log}',
                                  "    exit 1"]
    assert (f"'{stage}/{MANIFEST}'" in "\n".join(lines[:end])) == bool(manifest_name)
    expected = [f"rm -rf '{stage}'"]
    expected += [f"rm -f '{app}/{rel}'" for rel in to_delete]
    expected.append(f"nohup '{target}' > /dev/null 2>&1 &")
    if renamed:
        expected += ["sleep 3", f"rm -f '{exe}' 2>/dev/null"]
    expected.append('rm -- "$0"')
    assert lines[end + 1:] == expected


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
    (app / MANIFEST).chmod(0o640)
    (app / "data.txt").chmod(0o600)
    (stage / "sub dir").mkdir(parents=True)
    (stage / "data.txt").write_text("new")
    (stage / ODD).write_text("new odd")
    (stage / ".hidden").write_bytes(b"\x00hidden")
    (stage / "sub dir" / "new 'file'.bin").write_bytes(bytes(range(256)) * 300)
    (stage / "sub dir" / "new 'file'.bin").chmod(0o750)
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


def modes(folder):
    return {rel: stat.S_IMODE(os.lstat(os.path.join(folder, rel)).st_mode)
            for rel in snapshot(folder)}


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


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
    os.chmod(exe, 0o750)
    want = expected_after(app, stage, to_delete)
    # A replaced file keeps its mode, a new one comes with the staged mode.
    want_modes = {**{rel: mode & ~umask() for rel, mode in modes(stage).items()}, **modes(app)}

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
    got_modes = modes(app)
    assert {rel: got_modes[rel] for rel in want if rel != "update_crash.log"} == {
        rel: want_modes[rel] for rel in want if rel != "update_crash.log"}
    assert got_modes[exe_name] == 0o750 and got_modes[MANIFEST] == 0o640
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
    assert exe.read_text() == "#!/bin/bash\nexit 0\n"
    assert (app / MANIFEST).read_text() == '{"version": "1"}'


# -- a copy cut short ----------------------------------------------------------------

def old_pair(app, exe):
    return exe.read_bytes(), (app / MANIFEST).read_bytes()


def leftovers(app):
    """What the copy step keeps beside the installation while it runs."""
    return [name for name in os.listdir(app) if name.startswith(".orvane_update")]


@pytest.mark.parametrize("too_big", ["data", "exe", "new exe"])
def test_a_copy_that_runs_out_of_room_leaves_the_old_executable_and_manifest(
        mod, tmp_path, running_exe, too_big):
    # The installation sits on a file system of 4 MiB; one staged file of
    # 6 MiB cannot fit, everything else does.
    big = "#" + "x" * (6 * 1024 * 1024) + "\n"
    record = tmp_path / "record.txt"
    with small_file_system(tmp_path / "fs", "4M") as fs:
        app, stage, exe, to_delete = lay_out(tmp_path, os.path.join(fs, "app"), "Tarnwick")
        make_exe(exe, "exit 0\n")
        new_exe = exe if too_big != "new exe" else app / "Tarnwick Next"
        make_exe(stage / new_exe.name, new_exe_script(record) + (big if too_big != "data" else ""))
        if too_big == "data":
            (stage / "sub dir" / "huge.bin").write_text(big)
        running_exe(exe)
        before = old_pair(app, exe)
        # A log with a page of its own already: its lines then need no room.
        (app / "update_crash.log").write_text("earlier crash\n")

        script = mod._generate_update_script(str(app), str(stage), to_delete,
                                             manifest_name=MANIFEST, new_exe_path=str(new_exe))
        result = run_update_script(script)
        assert result.returncode == 1
        assert old_pair(app, exe) == before
        assert os.access(exe, os.X_OK)
        assert not (app / "Tarnwick Next").exists()
        assert (app / "update_crash.log").read_text().endswith(
            "[Update] cp failed, update aborted.\n")
        assert "No space left on device" in (app / "update_crash.log").read_text()
        assert leftovers(app) == []
        assert (app / "gone $x 'q'.txt").exists() and stage.is_dir()
        assert not record.exists()


def kill_group(proc):
    """SIGKILL the script and every command it runs, and wait until all are gone:
    a command inside a system call ends that call first."""
    with contextlib.suppress(ProcessLookupError):   # a run that ended already
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    assert wait_until(lambda: not group_alive(proc.pid), timeout=10, interval=0.001)


def group_alive(pgid):
    """Whether a process of the group still runs (a zombie has ended)."""
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as fh:
                state, _, group = fh.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue
        if int(group) == pgid and state != "Z":
            return True
    return False


def test_a_script_killed_during_its_copy_leaves_a_whole_pair_and_the_next_finishes(
        mod, tmp_path, running_exe):
    app, stage, exe, to_delete = lay_out(tmp_path, "app", "Tarnwick")
    record = tmp_path / "record.txt"
    old_exe = make_exe(exe, "exit 0\n" + "#" * (8 * 1024 * 1024) + "\n")
    new_exe = make_exe(stage / exe.name, new_exe_script(record) + "#" * (8 * 1024 * 1024) + "\n")
    (stage / "sub dir" / "large.bin").write_bytes(os.urandom(8 * 1024 * 1024))
    running_exe(exe)
    old = old_pair(app, exe)
    with open(new_exe, "rb") as fh:
        new = fh.read(), (stage / MANIFEST).read_bytes()
    want = expected_after(app, stage, to_delete)
    script = mod._generate_update_script(str(app), str(stage), to_delete,
                                         manifest_name=MANIFEST, new_exe_path=old_exe)
    saved = read_script(script)
    pristine = tmp_path / "pristine"
    shutil.copytree(stage, pristine)

    def fresh_run():
        # Each run finds a whole staging folder, as the next start stages one.
        shutil.rmtree(stage, ignore_errors=True)
        shutil.copytree(pristine, stage)
        (app / "update.sh").write_text(saved)
        return start_update_script(script)

    outcomes = set()
    for delay in [0.0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12, 0.2, 0.3]:
        proc = fresh_run()
        time.sleep(delay)
        kill_group(proc)
        pair = old_pair(app, exe)
        # Each file whole, and never the new executable beside the old manifest.
        assert pair in (old, new, (old[0], new[1]))
        outcomes.add("new" if pair == new else "old")
        if pair == new:
            break
    assert "old" in outcomes

    # The next script (the next start's) finds the same kind of folder and finishes.
    record.unlink(missing_ok=True)
    assert fresh_run().wait(60) == 0
    assert wait_until(lambda: written(record))
    assert leftovers(app) == []
    assert snapshot(app) == want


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
