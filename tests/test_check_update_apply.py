"""check_update, apply phase: staging, block patches, progress, failures and
the hand-over to the update script."""

import json
import os
import re
import subprocess

import pytest

from support import manifest as mh
from support import update as uh
from support.check import APP, EXE, KEY, lines

MiB = 1024 * 1024

BASE = {
    EXE: "#!/bin/bash\necho v1\n",
    "a.txt": "alpha 1",
    "keep.txt": "unchanged",
}


def changed_blocks(data, block_size, indices):
    out = bytearray(data)
    for i in indices:
        out[i * block_size + 50] ^= 0xFF
    return bytes(out)


@pytest.fixture
def big_update(scenario):
    """An installed 4 MiB + 100 byte file whose blocks 0, 1 and 4 (the short
    last one) change, and one deleted file; 1 MiB blocks."""
    sc = scenario
    big1 = os.urandom(4 * MiB + 100)
    big2 = changed_blocks(big1, MiB, [0, 1, 4])
    b1 = sc.build("b1", {**BASE, "big.dat": big1, "old.txt": "old"})
    b2 = sc.build("b2", {**BASE, "big.dat": big2})
    sc.install(b1, "1.0", threshold=MiB, block_size=MiB)
    sc.release(b2, "2.0", threshold=MiB, block_size=MiB)
    sc.big1, sc.big2 = big1, big2
    return sc


def progress(done, total, extra):
    pct = done / total * 100 if total > 0 else 0
    return [("value", min(pct, 100)),
            ("text", f"{extra}  {done / 1024 / 1024:.1f}MB / {total / 1024 / 1024:.1f}MB "
                     f"({pct:.0f}%)"),
            ("label.update",), ("bar.update",)]


CHECK_START = [("text", "Checking for updates..."), ("label.update",),
               ("text", "New version 2.0 found (upgrade), updating..."), ("label.update",),
               ("value", 0), ("bar.update",)]
COMPLETE = [("value", 100), ("bar.update",),
            ("text", "Update download complete, applying..."), ("label.update",)]


def test_block_patch_progress(big_update):
    sc = big_update
    assert sc.run("1.0") is True
    total = 3 * MiB
    assert sc.events.calls == (
        CHECK_START + [("value", 0), ("bar.update",)]
        + progress(0, total, "Preparing to download 1 files")
        + progress(1 * MiB, total, "Downloading big.dat")
        + progress(2 * MiB, total, "Downloading big.dat")
        + progress(3 * MiB, total, "Downloading big.dat")
        + COMPLETE)
    assert [rng for rel, rng in sc.fetched_files()] == [
        f"bytes=0-{MiB - 1}", f"bytes={MiB}-{2 * MiB - 1}", f"bytes={4 * MiB}-{4 * MiB + 99}"]
    temp_dir, to_delete, manifest_name, _ = sc.handed_over()
    assert to_delete == ["old.txt"]
    assert open(os.path.join(temp_dir, "big.dat"), "rb").read() == sc.big2


def test_whole_file_progress_counts_each_finished_file(scenario):
    sc = scenario
    b1 = sc.build("b1", BASE)
    b2 = sc.build("b2", {**BASE, "a.txt": "alpha 2", "media/clip.bin": os.urandom(MiB + MiB // 2)})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    assert sc.run("1.0") is True
    expected = CHECK_START + [("value", 0), ("bar.update",)] + progress(0, 0, "Preparing to download 2 files")
    done = 0
    for rel, _ in sc.fetched_files():
        done += len(open(os.path.join(b2, rel), "rb").read())
        expected += progress(done, done, "Downloading " + rel.rsplit("/", 1)[-1])
    assert sc.events.calls == expected + COMPLETE


def test_deletions_only(scenario):
    sc = scenario
    b1 = sc.build("b1", {**BASE, "old.txt": "x"})
    b2 = sc.build("b2", BASE)
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    assert sc.run("1.0") is True
    assert sc.events.calls == (CHECK_START + [("value", 0), ("bar.update",)]
                               + progress(0, 0, "Preparing to download 0 files") + COMPLETE)
    assert sc.events.texts()[2] == "Preparing to download 0 files  0.0MB / 0.0MB (0%)"
    assert sc.handed_over()[1] == ["old.txt"]
    assert sc.fetched_files() == []


@pytest.mark.parametrize("label, bar", [(True, False), (False, True)])
def test_progress_needs_the_bar(big_update, label, bar):
    sc = big_update
    assert sc.run("1.0", label=label, bar=bar) is True
    if label:
        assert sc.events.texts() == ["Checking for updates...",
                                     "New version 2.0 found (upgrade), updating...",
                                     "Update download complete, applying..."]
    else:
        assert sc.events.texts() == []
        assert sc.events.values() == [0, 0, 0] + [k * MiB / (3 * MiB) * 100 for k in (1, 2, 3)] + [100]


# -- failures ---------------------------------------------------------------------------


def _fault(name, value, target):
    def setup(sc):
        setattr(sc.server.faults, name, {target: value})
    return setup


def _slow(target):
    def setup(sc):
        sc.clamp_timeouts(0.3)
        sc.server.faults.delay = {target: 1.0}
    return setup


@pytest.mark.parametrize("setup, path, error", [
    (_fault("status", 500, "z.txt"), "z.txt", "HTTP Error 500: Internal Server Error"),
    # A body cut short is only noticed by the check of the staged file.
    (_fault("drop_after", 3, "z.txt"), "z.txt", "SHA-256 mismatch .*"),
    (_fault("corrupt", True, "z.txt"), "z.txt", "SHA-256 mismatch .*"),
    (_fault("status", 500, "big.dat"), "big.dat", "HTTP Error 500: Internal Server Error"),
    (_fault("corrupt", True, "big.dat"), "big.dat", "SHA-256 mismatch .*"),
    (_slow("z.txt"), "z.txt", "timed out"),
], ids=["500", "dropped", "corrupt", "500-range", "corrupt-after-fallback", "slow"])
def test_failed_download_leaves_everything_as_it_was(scenario, capsys, setup, path, error):
    sc = scenario
    big1 = os.urandom(5 * 16384)
    b1 = sc.build("b1", {**BASE, "big.dat": big1, "old.txt": "x"})
    b2 = sc.build("b2", {**BASE, "z.txt": "zeta 2", "big.dat": changed_blocks(big1, 16384, [1])})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    before = mh.snapshot(sc.app_dir)
    setup(sc)

    assert sc.run("1.0") is False
    out = lines(capsys)
    assert re.fullmatch(f"Download failed: {path} - {error}", out[-1]), out[-1]
    assert sc.events.calls[-4:] == [("value", 0), ("bar.update",),
                                    ("text", "Update download failed, skipping"), ("label.update",)]
    assert sc.staging_folders() == []
    assert mh.snapshot(sc.app_dir) == before
    assert sc.script_calls == [] and sc.starter.popen_calls == []


@pytest.mark.parametrize("setup, fallback, ranges", [
    (_fault("drop_after", (3, 1), "big.dat"), True, 1),
    (_fault("status", (500, 1), "big.dat"), False, 1),
    (_fault("corrupt", (True, 1), "big.dat"), True, 1),
    (_fault("ignore_range", True, "big.dat"), False, 1),
], ids=["dropped-range", "500-once", "corrupt-range", "range-ignored"])
def test_recoverable_faults_end_verified(scenario, capsys, setup, fallback, ranges):
    sc = scenario
    big1 = os.urandom(5 * 16384)
    big2 = changed_blocks(big1, 16384, [3])
    b1 = sc.build("b1", {**BASE, "big.dat": big1})
    b2 = sc.build("b2", {**BASE, "a.txt": "alpha 2", "big.dat": big2})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    setup(sc)

    assert sc.run("1.0") is True
    out = lines(capsys)
    assert ("[Update] block verify mismatch for big.dat, falling back to full download"
            in out) is fallback
    big_gets = [rng for rel, rng in sc.fetched_files() if rel == "big.dat"]
    assert len([r for r in big_gets if r is not None]) >= ranges
    assert (None in big_gets) is fallback
    staged = sc.staged()
    assert staged["big.dat"] == big2 and staged["a.txt"] == b"alpha 2"


@pytest.mark.parametrize("size", [int, None, float], ids=["size-given", "no-size", "real-number"])
def test_installed_file_longer_than_the_new_one(scenario, capsys, size):
    # The new version is shorter than the installed one; with the size in the
    # manifest the patch is cut to it and only the changed block moves. A size
    # that another writer gave as a real number is not cut to, and still costs
    # no more than a whole download of the file.
    sc = scenario
    big1 = os.urandom(5 * 16384 + 128)
    big2 = changed_blocks(big1[:5 * 16384], 16384, [3])
    sc.install(sc.build("b1", {**BASE, "big.dat": big1}), "1.0")
    b2 = sc.build("b2", {**BASE, "big.dat": big2})
    manifest = sc.manifest(b2, "2.0")
    if size is None:
        del manifest["files"]["big.dat"]["size"]
    else:
        manifest["files"]["big.dat"]["size"] = size(manifest["files"]["big.dat"]["size"])
    sized = size is int
    sc.release(b2, "2.0", manifest=manifest)

    assert sc.run("1.0") is True
    mismatch = "[Update] block verify mismatch for big.dat, falling back to full download"
    big_gets = [rng for rel, rng in sc.fetched_files() if rel == "big.dat"]
    if sized:
        assert big_gets == [f"bytes={3 * 16384}-{4 * 16384 - 1}"]
        assert mismatch not in lines(capsys)
    else:
        assert big_gets == [f"bytes={3 * 16384}-{4 * 16384 - 1}", None]
        assert mismatch in lines(capsys)
    assert sc.staged()["big.dat"] == big2


def test_range_ignored_counts_the_whole_file(scenario):
    sc = scenario
    big1 = os.urandom(6 * 16384 + 10)
    big2 = changed_blocks(big1, 16384, [1, 4])
    sc.install(sc.build("b1", {**BASE, "big.dat": big1}), "1.0")
    sc.release(sc.build("b2", {**BASE, "big.dat": big2, "z.txt": "zeta"}), "2.0")
    sc.server.faults.ignore_range = True
    assert sc.run("1.0") is True
    assert [rel for rel, _ in sc.fetched_files()] == ["big.dat", "z.txt"]
    # Two blocks planned, the whole body counted once it came in, then z.txt:
    # the text may pass 100%, the bar stops there.
    texts = sc.events.texts()
    total = 2 * 16384 + 4
    done = len(big2) + 4
    assert texts[-2] == (f"Downloading z.txt  {done / MiB:.1f}MB / {total / MiB:.1f}MB "
                         f"({done / total * 100:.0f}%)")
    assert done / total > 1
    assert sc.events.values()[-2] == 100
    assert sc.staged()["big.dat"] == big2


# -- hand-over to the update script ---------------------------------------------------------


@pytest.mark.parametrize("ships_app_name", [False, True])
def test_script_start_and_restart_target(scenario, ships_app_name):
    sc = scenario
    extra = {APP: "#!/bin/bash\n"} if ships_app_name else {}
    sc.install(sc.build("b1", {**BASE, "données/é.txt": "1"}), "1.0")
    manifest = sc.release(sc.build("b2", {**BASE, "a.txt": "alpha 2", "données/é.txt": "1", **extra}), "2.0")
    assert sc.run("1.0") is True

    temp_dir, to_delete, manifest_name, new_exe = sc.handed_over()
    target = os.path.join(sc.app_dir, APP) if ships_app_name else sc.exe_path
    assert new_exe == target
    script_path = os.path.join(sc.app_dir, "update.sh")
    assert sc.starter.popen_calls == [(["bash", script_path], dict(
        cwd=sc.app_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, close_fds=True, shell=False, start_new_session=True))]
    assert sc.starter.sleeps == [0.3]
    script = open(script_path).read().split("\n")
    assert f"nohup '{target}' > /dev/null 2>&1 &" in script
    # The running executable is only removed when a differently named
    # successor exists in the new version.
    assert (f"rm -f '{sc.exe_path}' 2>/dev/null" in script) is ships_app_name
    # The staging folder now belongs to the script, with the next local manifest.
    assert os.path.isdir(temp_dir)
    text = open(os.path.join(temp_dir, manifest_name), encoding="utf-8").read()
    assert text == json.dumps(manifest, indent=2, ensure_ascii=False)
    assert "données/é.txt" in text


def test_unwritable_staged_manifest_only_warns(scenario, capsys):
    sc = scenario
    sc.install(sc.build("b1", BASE), "1.0")
    # A file that puts a folder where the staged manifest goes.
    sc.release(sc.build("b2", {**BASE, f"{sc.manifest_name}/x": "x"}), "2.0")
    assert sc.run("1.0") is True
    temp_dir = sc.handed_over()[0]
    path = os.path.join(temp_dir, sc.manifest_name)
    assert (f"[Update] Warning: failed to write new manifest to temp: "
            f"[Errno 21] Is a directory: '{path}'") in lines(capsys)
    assert len(sc.starter.popen_calls) == 1


def test_script_that_cannot_start(scenario, capsys, monkeypatch, tmp_path):
    sc = scenario
    monkeypatch.setattr(sc.mod, "subprocess", subprocess)   # the real one
    empty = tmp_path / "no-bash"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    sc.install(sc.build("b1", BASE), "1.0")
    sc.release(sc.build("b2", {**BASE, "a.txt": "alpha 2"}), "2.0")
    crash_log = os.path.join(sc.app_dir, "update_crash.log")
    open(crash_log, "w").write("earlier record\n")

    assert sc.run("1.0") is False
    script_path = os.path.join(sc.app_dir, "update.sh")
    error = "FileNotFoundError: [Errno 2] No such file or directory: 'bash'"
    out = capsys.readouterr().out
    m = re.search(r"\[Update\] FATAL: failed to start update script.\n(.*)\n\Z", out, re.S)
    report = m.group(1)
    assert report.startswith(error + "\nTraceback (most recent call last):\n")
    assert report.endswith("\n" + error + "\n")
    log = open(crash_log, encoding="utf-8").read()
    m = re.fullmatch(r"earlier record\n===== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d =====\n"
                     r"script_path=(.*?)\n(.*)\n", log, re.S)
    assert m.group(1) == script_path and m.group(2) == report
    assert not os.path.exists(script_path)
    assert sc.staging_folders() == []
    assert sc.events.texts()[-1] == "Update script failed to start, skipping (see update_crash.log)"



def test_new_executable_is_staged_runnable(scenario, tmp_path):
    # The new version brings the executable under the application's name as a
    # new file: the script starts it, so it must keep the running one's mode.
    sc = scenario
    record = tmp_path / "started.txt"
    sc.install(sc.build("b1", BASE), "1.0")
    os.chmod(sc.exe_path, 0o750)
    sc.release(sc.build("b2", {**BASE, APP: "#!/bin/bash\n" + uh.new_exe_script(record)}), "2.0")
    assert sc.run("1.0") is True

    assert uh.run_update_script(os.path.join(sc.app_dir, "update.sh")).returncode == 0
    new_exe = os.path.join(sc.app_dir, APP)
    assert uh.wait_until(lambda: record.exists() and record.read_text(), timeout=10) == (
        f"started {new_exe}\n")
    assert os.stat(new_exe).st_mode & 0o7777 == 0o750
    assert not os.path.exists(sc.exe_path)


# -- file names the request line cannot carry as they are, and the executable ----------


def test_names_with_blanks_percent_and_non_ascii_are_fetched(scenario):
    sc = scenario
    odd = {"docs/read me.txt": "one", "docs/100% done.txt": "two", "données/é.txt": "three",
           "a+b#c?.txt": "four"}
    b1 = sc.build("b1", BASE)
    b2 = sc.build("b2", {**BASE, **odd})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    assert sc.run("1.0") is True
    temp_dir = sc.handed_over()[0]
    for rel, text in odd.items():
        with open(os.path.join(temp_dir, rel), encoding="utf-8") as fh:
            assert fh.read() == text
    assert {rel for rel, _ in sc.fetched_files()} == set(odd)


def test_the_running_executable_is_never_deleted(scenario):
    # The new version no longer lists the executable: the script restarts the
    # running one, so it must stay.
    sc = scenario
    b1 = sc.build("b1", BASE)
    b2 = sc.build("b2", {k: v for k, v in BASE.items() if k != EXE})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")
    assert sc.run("1.0") is False
    assert sc.staging_folders() == []


def _serve_manifest(sc, manifest, folder):
    """The manifest as it reaches the client, "\\u" escapes holding names that
    have no UTF-8 form."""
    with open(os.path.join(folder, sc.manifest_name), "w", encoding="ascii") as fh:
        json.dump(manifest, fh, indent=2)


@pytest.mark.parametrize("first", [True, False], ids=["probed", "staged"])
def test_name_without_a_url_form_ends_as_a_failure(scenario, capfd, first):
    # A lone surrogate (an undecodable file name of the build machine) has no
    # UTF-8 form, so the request for it fails like any request that cannot go out.
    sc = scenario
    sc.install(sc.build("b1", BASE), "1.0")
    b2 = sc.build("b2", {**BASE, "a.txt": "alpha 2"})
    manifest = sc.release(b2, "2.0")
    odd = {"x\udcff.txt": "0" * 64}
    files = manifest["files"]
    manifest["files"] = {**odd, **files} if first else {**files, **odd}
    _serve_manifest(sc, manifest, mh.update_area(sc.server, KEY))

    assert sc.run("1.0") is False
    out = capfd.readouterr().out.splitlines()
    error = "UnicodeEncodeError: 'ascii' codec can't encode character '\\udcff' in position "
    if first:
        message = f"Update probe failed ({error[:60]}), skipping update"
        assert out[-1].startswith(f"[Update] {message} probe=")
        assert sc.events.texts()[-1] == message
    else:
        assert re.fullmatch(r"Download failed: x\?\.txt - " + re.escape(error[20:]) + r"\d+: "
                            r"ordinal not in range\(128\)", out[-1]), out[-1]
        assert sc.events.texts()[-1] == "Update download failed, skipping"
    assert sc.staging_folders() == [] and sc.script_calls == []


def test_manifest_that_cannot_be_staged_is_not_staged_in_part(scenario, capfd):
    # An installed, unchanged file whose name has no UTF-8 form: the update
    # goes on, but a cut-short manifest must not replace the installed one.
    sc = scenario
    odd = {"x\udcff.txt": "odd"}
    b1, b2 = sc.build("b1", {**BASE, **odd}), sc.build("b2", {**BASE, **odd, "a.txt": "alpha 2"})
    m1, m2 = sc.manifest(b1, "1.0"), sc.manifest(b2, "2.0")

    def plain(m):
        return {**m, "files": {k: v for k, v in m["files"].items() if k not in odd}}

    sc.install(b1, "1.0", manifest=plain(m1))
    sc.release(b2, "2.0", manifest=plain(m2))
    _serve_manifest(sc, m1, sc.app_dir)
    _serve_manifest(sc, m2, mh.update_area(sc.server, KEY))

    assert sc.run("1.0") is True
    out = capfd.readouterr().out.splitlines()
    assert out[-1].startswith("[Update] Warning: failed to write new manifest to temp: "
                              "'utf-8' codec can't encode character '\\udcff'")
    assert sc.staged() == {"a.txt": b"alpha 2"}


def test_undecodable_name_the_new_version_drops_is_deleted(scenario):
    # os.walk gives an undecodable file name with surrogates; the script must
    # name the same file again, as the file system spells it.
    sc = scenario
    odd = "x\udcff.txt"
    b1 = sc.build("b1", {**BASE, odd: "odd"})
    m1 = sc.manifest(b1, "1.0")
    sc.install(b1, "1.0", manifest={**m1, "files": {k: v for k, v in m1["files"].items()
                                                    if k != odd}})
    _serve_manifest(sc, m1, sc.app_dir)
    sc.release(sc.build("b2", {**BASE, "a.txt": "alpha 2"}), "2.0")

    assert sc.run("1.0") is True
    assert sc.handed_over()[1] == [odd]
    assert uh.run_update_script(os.path.join(sc.app_dir, "update.sh")).returncode == 0
    assert os.listdir(sc.app_dir).count(odd) == 0
    assert mh.snapshot(sc.app_dir)["a.txt"] == b"alpha 2"
