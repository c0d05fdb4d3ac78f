"""Update client figures: bytes moved by a block patch, the cost of an
up-to-date start, and hashing throughput of the comparison.

    PYTHONPATH=_build/dev python bench/bench_update.py
"""

import hashlib
import os
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "standins"), os.path.join(ROOT, "tests")]

from support import manifest as mh  # noqa: E402
import orvane_cmd.auto_update as au  # noqa: E402
from orvane_update_server import UpdateServer  # noqa: E402

MiB = 1024 * 1024
APP, EXE, KEY = "demo", "demo.bin", "ck-bench"


class Setup:
    def __init__(self, work, server):
        self.work, self.server = work, server
        self.arch = au._detect_platform()[1]
        self.app_dir = os.path.join(work, "install")
        au.sys.executable = os.path.join(self.app_dir, EXE)
        au.BASE_URL = server.url
        # The script is not started here; record instead.
        au.subprocess = types.SimpleNamespace(Popen=lambda *a, **k: None, DEVNULL=-3)
        au.time = types.SimpleNamespace(time=time.time, strftime=time.strftime,
                                        sleep=lambda s: None)

    def build(self, name, files):
        folder = os.path.join(self.work, name)
        mh.write_tree(folder, files)
        return folder

    def manifest(self, folder, version):
        return mh.make_manifest(folder, APP, version, self.arch)


def quiet(fn, *args):
    real = sys.stdout
    sys.stdout = open(os.devnull, "w")
    try:
        return fn(*args)
    finally:
        sys.stdout.close()
        sys.stdout = real


def bytes_moved(work, server, tail=0):
    """A 64 MiB file with 2 changed blocks; with `tail` the installed copy is
    that many bytes longer than the new one (the new build shrank)."""
    s = Setup(work, server)
    case = f"t{tail}"
    s.app_dir = os.path.join(work, "install-" + case)
    au.sys.executable = os.path.join(s.app_dir, EXE)
    big2 = bytearray(os.urandom(64 * MiB))
    big1 = bytes(big2) + os.urandom(tail)
    big2[10 * MiB + 5] ^= 1
    big2[50 * MiB + 5] ^= 1
    b1 = s.build(case + "-b1", {EXE: "x", "big.bin": big1})
    b2 = s.build(case + "-b2", {EXE: "x", "big.bin": bytes(big2)})
    mh.install(s.app_dir, b1, s.manifest(b1, "1.0"), key=KEY)
    mh.publish(server, KEY, b2, s.manifest(b2, "2.0"))
    manifest_size = os.path.getsize(os.path.join(mh.update_area(server, KEY),
                                                 mh.manifest_name(s.arch)))
    server.reset_log()
    assert quiet(au.check_update, APP, "1.0") is True
    sent = server.bytes_sent
    what = f"64 MiB file ({tail} bytes shorter than installed)" if tail else "64 MiB file"
    print(f"{what}, 2 changed blocks: server sent {sent} bytes "
          f"(2 MiB + manifest = {2 * MiB + manifest_size}); "
          f"ratio to a whole download {sent / (64 * MiB):.4f}; "
          f"ratio to 2 MiB + manifest {sent / (2 * MiB + manifest_size):.4f}")
    return s


def up_to_date(s, server):
    server.reset_log()
    assert quiet(au.check_update, APP, "2.0") is False
    methods = [e.method for e in server.log]
    print(f"up-to-date start: {server.connections} TCP connections accepted "
          f"(one is the bare reachability check), {len(methods)} HTTP requests {methods}")


def hashing(work, server):
    """Compare the time of a full comparison (same files, new version number,
    nothing to download) with hashlib over the same bytes held in memory."""
    s = Setup(work, server)
    s.app_dir = os.path.join(work, "install-h")
    au.sys.executable = os.path.join(s.app_dir, EXE)
    files = {EXE: "x", "big/a.bin": os.urandom(96 * MiB), "big/b.bin": os.urandom(24 * MiB)}
    files.update({f"small/{i:03}.bin": os.urandom(256 * 1024) for i in range(64)})
    b = s.build("bh", files)
    mh.install(s.app_dir, b, s.manifest(b, "1.0"), key=KEY)
    mh.publish(server, KEY, b, s.manifest(b, "1.1"))
    total = sum(len(v) for v in files.values())
    data = [v if isinstance(v, bytes) else v.encode() for v in files.values()]

    best_check = best_mem = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        assert quiet(au.check_update, APP, "1.0") is False
        best_check = min(best_check, time.perf_counter() - t0)
        t0 = time.perf_counter()
        for d in data:
            hashlib.sha256(d).hexdigest()
        best_mem = min(best_mem, time.perf_counter() - t0)
    check_tp = total / best_check / MiB
    mem_tp = total / best_mem / MiB
    print(f"hashing {total / MiB:.0f} MiB: comparison {check_tp:.0f} MiB/s (whole check_update "
          f"call), in-memory hashlib {mem_tp:.0f} MiB/s, ratio {check_tp / mem_tp:.2f}x")


def main():
    with tempfile.TemporaryDirectory() as work:
        server = UpdateServer(os.path.join(work, "root")).start()
        try:
            s = bytes_moved(work, server)
            bytes_moved(work, server, tail=128)
            up_to_date(s, server)
            hashing(work, server)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
