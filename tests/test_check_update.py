"""check_update, check phase: update area, silent returns, fetch failures,
version decisions, the HEAD probe and the comparison of installed files."""

import json
import os
import re
import socket

import pytest

from support import manifest as mh
from support.check import APP, EXE, KEY, lines

MINUS = "\u2212"

BUILD1 = {
    "demo.bin": "#!/bin/bash\necho v1\n",
    "a.txt": "alpha 1",
    "keep.txt": "unchanged",
    "gone.txt": "removed in build 2",
    "sub/mod.py": "x = 1\n",
    ".gitignore": "# local junk\n*.tmp\ncache/\n",
}
BUILD2 = {
    "demo.bin": "#!/bin/bash\necho v2\n",
    "a.txt": "alpha 2",
    "keep.txt": "unchanged",
    "sub/mod.py": "x = 1\n",
    "new/added.txt": "added in build 2",
    ".gitignore": "# local junk\n*.tmp\ncache/\n",
}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def platform_lines(sc, area):
    return [
        f"[Update] Detected platform: linux {sc.arch} (Linux)",
        f"[Update] Manifest file name: {sc.manifest_name}",
        f"[Update] Manifest URL: {area}{sc.manifest_name}",
    ]


@pytest.fixture
def released(scenario):
    """Build 1 installed, build 2 on the server."""
    b1 = scenario.build("b1", BUILD1)
    b2 = scenario.build("b2", BUILD2)
    scenario.install(b1, "1.0")
    scenario.release(b2, "2.0")
    return scenario


# -- silent returns and the update area ---------------------------------------


@pytest.mark.parametrize("damage", ["missing", "not json", "not utf-8", "folder"])
def test_unusable_local_manifest_returns_silently(released, capsys, damage):
    sc = released
    path = os.path.join(sc.app_dir, sc.manifest_name)
    os.remove(path)
    if damage == "not json":
        open(path, "w").write("{\"app_name\": ")
    elif damage == "not utf-8":
        open(path, "wb").write(b'{"app_name": "\xff"}')
    elif damage == "folder":
        os.mkdir(path)
    assert sc.run("1.0") is False
    assert lines(capsys) == platform_lines(sc, f"{sc.server.url}{KEY}/media/update/")
    assert sc.events.calls == []
    assert len(sc.server.log) == 0


@pytest.mark.parametrize("key, base_suffix, area", [
    (KEY, "", f"{KEY}/media/update/"),
    (KEY, "//", f"{KEY}/media/update/"),      # trailing slashes of the base collapse
    ("", "", "auth/"),                        # an empty key means the keyless area
    (None, "", "auth/"),
])
def test_update_area_follows_the_build_record(scenario, capsys, key, base_suffix, area):
    b = scenario.build("b1", BUILD1)
    scenario.install(b, "1.0", key=key)
    scenario.release(b, "1.0", key=key or None)
    scenario.mp.setattr(scenario.mod, "BASE_URL", scenario.server.url + base_suffix)
    assert scenario.run("1.0") is False
    out = lines(capsys)
    url = scenario.server.url + area
    assert out[:3] == platform_lines(scenario, url)
    assert out[3] == f"[Update] Downloading remote manifest: {url}{scenario.manifest_name}"
    assert [e.path for e in scenario.server.log] == ["/" + area + scenario.manifest_name]


def test_blank_update_area_skips_the_check(scenario, capsys):
    b = scenario.build("b1", BUILD1)
    scenario.install(b, "1.0", key=None)
    scenario.mp.setattr(scenario.mod, "UPDATE_URL", " \t")
    assert scenario.run("1.0") is False
    assert lines(capsys) == ["[Update] UPDATE_URL is empty, update check skipped"]
    assert scenario.events.calls == []


def test_unreachable_server_skips_after_the_precheck(released, capsys):
    sc = released
    sc.mp.setattr(sc.mod, "BASE_URL", f"http://127.0.0.1:{closed_port()}/")
    fetched = []
    sc.mp.setattr(sc.mod, "_fetch_manifest", lambda *a, **k: fetched.append(a))
    assert sc.run("1.0") is False
    assert lines(capsys)[3:] == [
        "[Update] Update check failed: network unreachable, skipping "
        "(server unreachable, pre-check 2s)"]
    assert sc.events.texts() == ["Checking for updates...",
                                 "Update check failed: network unreachable, skipping"]
    assert fetched == []


# -- the fetch guard ---------------------------------------------------------------


def _not_json(sc):
    path = os.path.join(mh.update_area(sc.server, KEY), sc.manifest_name)
    open(path, "w").write("<html>" + "oops " * 40 + "</html>")
    snippet = repr(open(path, "rb").read()[:200].decode("utf-8", "replace"))
    return ("[Update] Update check failed: server unresponsive, skipping ("
            + ("non-JSON response: " + snippet)[:60] + ")",
            "Update check failed: server unresponsive, skipping")


def _missing(sc):
    os.remove(os.path.join(mh.update_area(sc.server, KEY), sc.manifest_name))
    m = "Update check failed: HTTP 404, skipping"
    return "[Update] " + m, m


def _status_500(sc):
    sc.server.faults.status = {sc.manifest_name: 500}
    m = "Update check failed: HTTP 500, skipping"
    return "[Update] " + m, m


def _refused(sc):
    # The pre-check passes but the connection is refused afterwards: a URLError
    # whose reason is the OSError.
    sc.mp.setattr(sc.mod, "_can_reach_server", lambda url, timeout=2.0: True)
    sc.mp.setattr(sc.mod, "BASE_URL", f"http://127.0.0.1:{closed_port()}/")
    return ("[Update] Update check failed: network error, skipping "
            "([Errno 111] Connection refused)",
            "Update check failed: network error, skipping")


def _dropped(sc):
    sc.server.faults.drop_after = {sc.manifest_name: 10}
    size = os.path.getsize(os.path.join(mh.update_area(sc.server, KEY), sc.manifest_name))
    text = f"IncompleteRead(10 bytes read, {size - 10} more expected)"
    return ("[Update] Update check failed: server unresponsive, skipping (" + text[:60] + ")",
            "Update check failed: server unresponsive, skipping")


def _slow(sc):
    sc.clamp_timeouts(0.2)
    sc.server.faults.delay = {sc.manifest_name: 0.5}
    return ("[Update] Update check failed: network error, skipping (TimeoutError: timed out)",
            "Update check failed: network error, skipping")


def _raising(exc):
    def setup(sc):
        def fetch(url, max_retries=3):
            raise exc
        sc.mp.setattr(sc.mod, "_fetch_manifest", fetch)
        return ("[Update] Update check failed: network error, skipping ("
                + type(exc).__name__ + ": " + str(exc)[:40] + ")",
                "Update check failed: network error, skipping")
    return setup


@pytest.mark.parametrize("setup", [
    _missing, _status_500, _refused, _not_json, _dropped, _slow,
    _raising(TimeoutError("timed out")),
    _raising(ConnectionResetError(104, "Connection reset by peer, and more words after it")),
], ids=["404", "500", "refused", "not-json", "dropped", "slow", "timeout", "oserror-cut"])
def test_fetch_failures_map_to_their_rows(released, capsys, setup):
    sc = released
    line, label = setup(sc)
    assert sc.run("1.0") is False
    out = lines(capsys)
    assert out[3].startswith("[Update] Downloading remote manifest: ")
    assert out[-1] == line
    assert sc.events.texts() == ["Checking for updates...", label]


def test_interrupt_inside_the_fetch_guard_escapes(released):
    def fetch(url, max_retries=3):
        raise KeyboardInterrupt
    released.mp.setattr(released.mod, "_fetch_manifest", fetch)
    with pytest.raises(KeyboardInterrupt):
        released.run("1.0")


def test_manifest_of_another_application_ends_silently(released, capsys):
    assert released.run("1.0", app_name="other") is False
    out = lines(capsys)
    assert re.fullmatch(r"\[Update\] Remote manifest downloaded: \d+\.\dKB \(\d+\.\ds\)", out[-1])
    assert released.events.texts() == ["Checking for updates..."]
    assert released.server.log.entries("HEAD") == []


def test_equal_version_reads_no_installed_file(released, capsys):
    sc = released
    # A damaged install does not matter once the versions agree.
    open(os.path.join(sc.app_dir, "a.txt"), "w").write("damaged")
    hashed = []
    sc.mp.setattr(sc.mod, "_sha256_file", lambda p: hashed.append(p))
    sc.mp.setattr(sc.mod, "_hash_blocks", lambda p, b=0: hashed.append(p))
    assert sc.run("2.0") is False
    assert lines(capsys)[-1] == ("[Update] Version matches (binary 2.0 == remote 2.0), "
                                 "skipping hash scan")
    assert sc.events.calls[2:] == [("value", 0), ("bar.update",),
                                   ("text", "Already up to date"), ("label.update",)]
    assert hashed == []
    assert [(e.method, e.path.rsplit("/", 1)[1]) for e in sc.server.log] == [
        ("GET", sc.manifest_name)]
    assert sc.staging_folders() == []


# -- HEAD probe and direction -----------------------------------------------------------


@pytest.mark.parametrize("fault, message, heads", [
    ("missing", "Server version directory not found (2.0), skipping update", 1),
    (500, "Update probe failed (HTTP 500), skipping update", 2),
    # A timed-out answer is logged by the server only once it goes out.
    ("slow", "Update probe failed (TimeoutError), skipping update", None),
])
def test_probe_of_the_version_folder(released, capsys, fault, message, heads):
    sc = released
    folder = os.path.join(mh.update_area(sc.server, KEY), f"{APP}-2.0-Linux")
    first = next(iter(json.load(open(os.path.join(mh.update_area(sc.server, KEY),
                                                  sc.manifest_name)))["files"]))
    if fault == "missing":
        mh.shutil.rmtree(folder)
    elif fault == "slow":
        sc.clamp_timeouts(0.2)
        sc.server.faults.delay = {first: 0.5}
    else:
        sc.server.faults.status = {first: fault}
    assert sc.run("1.0") is False
    probe = f"{sc.server.url}{KEY}/media/update/{APP}-2.0-Linux/{first}"
    assert lines(capsys)[-1] == f"[Update] {message} probe={probe}"
    assert sc.events.texts()[-1] == message
    if heads is not None:
        assert len(sc.server.log.entries("HEAD")) == heads
    assert sc.mod.test_sleeps == ([] if heads == 1 else [1])
    assert sc.staging_folders() == []


@pytest.mark.parametrize("binary, remote, direction", [
    ("3.0.10", "3.0.9", "upgrade"),
    ("3.0.9", "3.0.10", "rollback"),   # text order: "3.0.10" < "3.0.9"
    ("2.0", "10.0", "rollback"),
    ("1.0", "2.0", "upgrade"),
])
def test_direction_is_plain_text_order(scenario, capsys, binary, remote, direction):
    sc = scenario
    sc.install(sc.build("b1", BUILD1), "1.0")
    sc.release(sc.build("b2", BUILD2), remote)
    assert sc.run(binary) is True
    out = lines(capsys)
    first = next(iter(sc.manifest(sc.build("b3", BUILD2), remote)["files"]))
    assert f"[Update] Remote version folder verified via HEAD: {first} (HTTP 200)" in out
    assert (f"[Update] {direction} needed: binary={binary} local_manifest=1.0 "
            f"remote={remote}") in out
    assert f"New version {remote} found ({direction}), updating..." in sc.events.texts()


# -- comparison ------------------------------------------------------------------------


def blocks_of(data, size):
    return [bytearray(data[i:i + size]) for i in range(0, len(data), size)]


def test_two_way_compare(scenario, capsys):
    sc = scenario
    big1 = bytes(os.urandom(16 * 1024 * 10 + 500))     # 11 blocks of 16 KiB, last partial
    big2 = bytearray(big1)
    big2[2 * 16384 + 7] ^= 1
    big2[10 * 16384 + 3] ^= 1                           # the short last block
    spared = {
        "sub/update.sh": "s", "update.bat": "b", "manifest.json": "{}",
        f"manifest-linux-{'arm64' if sc.arch != 'arm64' else 'x64'}.json": "{}",
        "logs/app.log": "l", "deep/logs/x.txt": "l", "a/__pycache__/m.pyc": "p",
        "dbs/data.db": "d", "x.tmp": "t", "w/cache/c.bin": "c",
    }
    b1 = sc.build("b1", {**BUILD1, "big.dat": big1, "missing.txt": "m", "nolonger.txt": "n",
                         "catalogs/x.txt": "not protected", **spared})
    b2 = sc.build("b2", {**BUILD2, "big.dat": bytes(big2), "missing.txt": "m",
                         "identical.txt": "same bytes"})
    sc.install(b1, "1.0", extra={"identical.txt": "same bytes"})
    os.remove(os.path.join(sc.app_dir, "missing.txt"))
    os.remove(os.path.join(sc.app_dir, "nolonger.txt"))
    sc.release(b2, "2.0")

    assert sc.run("1.0") is True
    out = lines(capsys)
    assert (f"[Update] diff stats: to_download=6  to_delete(B{MINUS}A)=2  "
            f"(remote.files=9  local.files=20)") in out

    fetched = sc.fetched_files()
    whole = sorted(rel for rel, rng in fetched if rng is None)
    assert whole == ["a.txt", "demo.bin", "identical.txt", "missing.txt", "new/added.txt"]
    assert {rng for rel, rng in fetched if rel == "big.dat"} == {
        f"bytes={2 * 16384}-{3 * 16384 - 1}", f"bytes={10 * 16384}-{len(big1) - 1}"}
    temp_dir, to_delete, manifest_name, _ = sc.handed_over()
    assert sorted(to_delete) == ["catalogs/x.txt", "gone.txt"]
    staged = mh.snapshot(temp_dir)
    assert staged.pop(manifest_name) == open(os.path.join(
        mh.update_area(sc.server, KEY), manifest_name), "rb").read()
    assert staged == {"a.txt": b"alpha 2", "demo.bin": b"#!/bin/bash\necho v2\n",
                      "identical.txt": b"same bytes", "missing.txt": b"m",
                      "new/added.txt": b"added in build 2", "big.dat": bytes(big2)}


def test_unreadable_block_file_lists_every_block(scenario):
    sc = scenario
    big = os.urandom(16384 * 5)
    b1 = sc.build("b1", {"big.dat": big, "a.txt": "1"})
    b2 = sc.build("b2", {"big.dat": big, "a.txt": "2"})
    sc.install(b1, "1.0")
    sc.release(b2, "2.0")

    def broken(path, block_size=0):
        raise PermissionError(13, "Permission denied", path)
    sc.mp.setattr(sc.mod, "_hash_blocks", broken)
    assert sc.run("1.0") is True
    assert [rng for rel, rng in sc.fetched_files() if rel == "big.dat"] == [
        f"bytes={i * 16384}-{(i + 1) * 16384 - 1}" for i in range(5)]


@pytest.mark.parametrize("local, local_version", [
    ([], "?"),
    ({"app_name": APP, "version": "1.0"}, "1.0"),
    ({"app_name": APP, "version": "1.0", "files": ["a.txt"]}, "1.0"),
])
def test_one_way_compare(scenario, capsys, local, local_version):
    sc = scenario
    big = bytearray(os.urandom(16384 * 5))
    b1 = sc.build("b1", {**BUILD1, "big.dat": bytes(big)})
    big[5] ^= 1
    b2 = sc.build("b2", {**BUILD2, "big.dat": bytes(big)})
    sc.install(b1, "1.0")
    mh.dump_manifest(local, os.path.join(sc.app_dir, sc.manifest_name))
    sc.release(b2, "2.0")
    assert sc.run("1.0") is True
    out = lines(capsys)
    i = out.index("[Update] local manifest missing 'files', falling back to one-way compare "
                  "(no delete)")
    assert out[i - 1] == f"[Update] upgrade needed: binary=1.0 local_manifest={local_version} remote=2.0"
    assert out[i + 1] == (f"[Update] diff stats: to_download=4  to_delete(B{MINUS}A)=0  "
                          f"(remote.files=7  local.files=N/A)")
    # Block entries are compared and fetched whole here.
    assert sorted(sc.fetched_files()) == [("a.txt", None), ("big.dat", None),
                                          ("demo.bin", None), ("new/added.txt", None)]
    assert sc.handed_over()[1] == []


def test_same_files_under_a_new_version_do_nothing(scenario, capsys):
    sc = scenario
    b = sc.build("b1", BUILD1)
    sc.install(b, "1.0")
    sc.release(b, "1.1")
    assert sc.run("1.0") is False
    assert lines(capsys)[-1] == (f"[Update] diff stats: to_download=0  to_delete(B{MINUS}A)=0  "
                                 f"(remote.files=6  local.files=6)")
    assert sc.events.calls[-4:] == [("text", "New version 1.1 found (upgrade), updating..."),
                                    ("label.update",), ("value", 0), ("bar.update",)]
    assert sc.staging_folders() == [] and sc.starter.popen_calls == []


def test_empty_remote_files_delete_without_probe(scenario, capsys):
    sc = scenario
    sc.install(sc.build("b1", BUILD1), "1.0")
    manifest = {"app_name": APP, "version": "2.0", "os": "linux", "arch": sc.arch, "files": {}}
    mh.publish(sc.server, KEY, None, manifest)
    assert sc.run("1.0") is True
    assert sc.server.log.entries("HEAD") == []
    # Everything goes but the running executable, which the script restarts.
    assert sorted(sc.handed_over()[1]) == sorted(set(BUILD1) - {EXE})
    assert any(" to_delete(B" in line for line in lines(capsys))
