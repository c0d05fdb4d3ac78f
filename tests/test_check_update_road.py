"""check_update end to end: the update script really runs with bash, replaces
the installation and starts the new executable."""

import hashlib
import json
import os
import subprocess
import time

import pytest

from support import manifest as mh
from support import update as uh
from support.check import EXE

MiB = 1024 * 1024


def flip(data, offsets):
    out = bytearray(data)
    for o in offsets:
        out[o] ^= 0xFF
    return bytes(out)


@pytest.fixture
def real_start(scenario, monkeypatch):
    """Let the client start the update script for real."""
    import time as real_time
    monkeypatch.setattr(scenario.mod, "subprocess", subprocess)
    monkeypatch.setattr(scenario.mod, "time", real_time)
    return scenario


def test_full_update_road(real_start, tmp_path):
    sc = real_start
    record = tmp_path / "started.txt"
    flag = tmp_path / "old-may-exit"
    # Build 1's executable runs until the test lets it go; build 2's records its start.
    old_exe = f"while [ ! -e '{flag}' ]; do sleep 0.05; done\n"
    new_exe = uh.new_exe_script(record)
    big1 = os.urandom(9 * MiB + 12345)
    big2 = flip(big1, [3 * MiB + 17, 7 * MiB + 4])
    common = {"lib/core.so": os.urandom(5000), ".gitignore": "*.tmp\n"}
    b1 = sc.build("b1", {**common, EXE: "#!/bin/bash\n" + old_exe, "a.txt": "alpha 1",
                         "data/big.bin": big1, "removed.txt": "gone in 2",
                         "logs/app.log": "log from build 1", "cache.tmp": "ignored"})
    b2 = sc.build("b2", {**common, EXE: "#!/bin/bash\n" + new_exe, "a.txt": "alpha 2",
                         "data/big.bin": big2, "added/new.txt": "new in 2"})
    sc.install(b1, "1.0", threshold=mh.REAL_THRESHOLD, block_size=mh.REAL_BLOCK_SIZE)
    os.chmod(sc.exe_path, 0o755)
    remote = sc.release(b2, "2.0", threshold=mh.REAL_THRESHOLD, block_size=mh.REAL_BLOCK_SIZE)
    assert isinstance(remote["files"]["data/big.bin"], dict)
    # Written by the running application after the build: not in any manifest.
    mh.write_tree(sc.app_dir, {"logs/today.log": "user data"})
    spared = {p: mh.snapshot(sc.app_dir)[p]
              for p in ("logs/app.log", "logs/today.log", "cache.tmp", "build.json")}

    old = uh.start_old_exe(sc.exe_path)
    try:
        assert sc.run("1.0") is True
        staging = sc.handed_over()[0]
        time.sleep(0.3)
        # The script holds back while the old executable runs.
        assert os.path.isdir(staging) and os.path.exists(os.path.join(sc.app_dir, "update.sh"))
        assert mh.snapshot(sc.app_dir)["a.txt"] == b"alpha 1"
        flag.write_text("")
        old.wait(10)
    finally:
        if old.poll() is None:
            old.kill()
    assert uh.wait_for_update_script(sc.app_dir, timeout=30)
    assert uh.wait_until(lambda: record.exists() and record.read_text(), timeout=30)

    # Only the two changed blocks of the large file crossed the network.
    big_bytes = sum(e.body_bytes_sent for e in sc.server.log.entries("GET", "data/big.bin"))
    assert big_bytes == 2 * MiB

    manifest_text = json.dumps(remote, indent=2, ensure_ascii=False).encode()
    # The copy's error output goes to the crash log, which bash creates empty.
    expected = {**mh.snapshot(b2), **spared, sc.manifest_name: manifest_text,
                "update_crash.log": b""}
    assert mh.snapshot(sc.app_dir) == expected
    assert not os.path.exists(staging)
    assert record.read_text() == f"started {sc.exe_path}\n"


def test_paths_outside_the_application_folder_never_take_part(scenario, tmp_path):
    sc = scenario
    b1 = sc.build("b1", {EXE: "#!/bin/bash\ntrue\n", "a.txt": "alpha 1", "b.txt": "beta"})
    b2 = sc.build("b2", {EXE: "#!/bin/bash\ntrue\n", "a.txt": "alpha 2", "b.txt": "beta"})
    outside = tmp_path / "outside"
    victims = {"victim.txt": b"do not touch", "sub/x.txt": b"nor this", "etc/x": b"nor this"}
    mh.write_tree(str(outside), victims)
    # The installation sits two levels below tmp_path: ../../outside/... leaves it.
    up = "../../outside/"
    absolute = str(outside / "etc" / "x")
    bogus = hashlib.sha256(b"new content").hexdigest()

    local = sc.manifest(b1, "1.0")
    local["files"].update({up + "victim.txt": hashlib.sha256(b"do not touch").hexdigest(),
                           absolute: hashlib.sha256(b"nor this").hexdigest(),
                           "a/../" + up + "sub/x.txt": bogus})
    remote = sc.manifest(b2, "2.0")
    remote["files"].update({up + "sub/x.txt": bogus, absolute: bogus, "../x": bogus,
                            "/etc/x": bogus,
                            up + "victim.txt": {"size": 12, "sha256": bogus, "block_size": 4,
                                                "blocks": [bogus, bogus, bogus]}})
    sc.install(b1, "1.0", manifest=local)
    sc.release(b2, "2.0", manifest=remote)
    hashed = []
    for name in ("_sha256_file", "_hash_blocks"):
        real = getattr(sc.mod, name)
        sc.mp.setattr(sc.mod, name, lambda p, *a, _real=real: hashed.append(p) or _real(p, *a))
    before = mh.snapshot(str(tmp_path))

    assert sc.run("1.0") is True
    assert [e.path.rsplit("/", 1)[1] for e in sc.server.log.entries("GET")] == [
        sc.manifest_name, "a.txt"]
    assert all(os.path.dirname(p).startswith(sc.app_dir) and ".." not in p for p in hashed
               if not p.startswith(sc.staging_root))
    temp_dir, to_delete, _, _ = sc.handed_over()
    assert to_delete == []
    assert set(mh.snapshot(temp_dir)) == {"a.txt", sc.manifest_name}

    done = uh.run_update_script(os.path.join(sc.app_dir, "update.sh"))
    assert done.returncode == 0, done.stderr
    after = mh.snapshot(str(tmp_path))
    changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
    inside = os.path.relpath(sc.app_dir, str(tmp_path)) + "/"
    assert changed and all(p.startswith(inside) for p in changed)
    assert mh.snapshot(str(outside)) == victims


def test_a_copy_cut_short_by_a_full_disk_is_mended_by_the_next_start(real_start, tmp_path):
    sc = real_start
    record = tmp_path / "started.txt"
    big1, big2 = os.urandom(3 * MiB), os.urandom(3 * MiB)
    b1 = sc.build("b1", {EXE: "#!/bin/bash\nexit 0\n", "a.txt": "alpha 1", "data/big.bin": big1,
                         "removed.txt": "gone in 2"})
    b2 = sc.build("b2", {EXE: "#!/bin/bash\n" + uh.new_exe_script(record), "a.txt": "alpha 2",
                         "data/big.bin": big2, "added/new.bin": os.urandom(2 * MiB)})
    with uh.small_file_system(tmp_path / "install", "8M") as fs:
        sc.install(b1, "1.0")
        os.chmod(sc.exe_path, 0o755)
        remote = sc.release(b2, "2.0")
        old_exe, old_manifest = (mh.snapshot(sc.app_dir)[p] for p in (EXE, sc.manifest_name))
        # A crash log with room in its page already, and 1 MiB left on the disk.
        mh.write_tree(sc.app_dir, {"update_crash.log": "earlier\n"})
        free = os.statvfs(fs).f_bavail * os.statvfs(fs).f_frsize
        with open(os.path.join(fs, "ballast"), "wb") as fh:
            fh.write(b"\0" * (free - MiB))

        assert sc.run("1.0") is True
        assert uh.wait_for_update_script(sc.app_dir, timeout=30)
        after_cut = mh.snapshot(sc.app_dir)
        assert after_cut["update_crash.log"].endswith(b"[Update] cp failed, update aborted.\n")
        assert after_cut[EXE] == old_exe and after_cut[sc.manifest_name] == old_manifest
        assert "update.sh" in after_cut and not record.exists()
        assert after_cut.get("added/new.bin") != mh.snapshot(b2)["added/new.bin"]

        # Room again: the next start finds its version behind the server's and mends.
        os.remove(os.path.join(fs, "ballast"))
        assert sc.run("1.0") is True
        fetched = {rel for rel, _ in sc.fetched_files()}
        assert {EXE, "added/new.bin"} <= fetched
        assert uh.wait_for_update_script(sc.app_dir, timeout=30)
        assert uh.wait_until(lambda: record.exists() and record.read_text(), timeout=30)
        manifest_text = json.dumps(remote, indent=2, ensure_ascii=False).encode()
        crash_log = mh.snapshot(sc.app_dir)["update_crash.log"]
        assert mh.snapshot(sc.app_dir) == {**mh.snapshot(b2), sc.manifest_name: manifest_text,
                                           "update_crash.log": crash_log,
                                           "build.json": after_cut["build.json"]}
        assert record.read_text() == f"started {sc.exe_path}\n"
