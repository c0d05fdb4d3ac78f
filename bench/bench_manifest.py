"""Manifest generation against a plain-Python walk and against hashlib's in-memory speed.

    PYTHONPATH=_build/dev python bench/bench_manifest.py [--large-mib 1024] [--small-count 20000]

Prints ratios measured in one run on this machine:
  large tree: hashlib in-memory time for the same hashing work / generate_manifest time (goal >= 0.9)
  small tree: plain-Python time / generate_manifest time (goal >= 2)
  memory:     peak RSS growth of generate_manifest for a tree of 9 MiB files and for one huge file
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(os.path.dirname(HERE), "standins")
sys.path.append(STANDINS)  # the build module imports the token package when loaded
sys.path.append(os.path.join(os.path.dirname(HERE), "tests"))

from orvane_cmd import build  # noqa: E402
from support.ignore import reference_is_ignored  # noqa: E402

MiB = 1048576
GITIGNORE = "__pycache__/\n*.pyc\n*.log\nlogs/\ndbs/\nnode_modules/\n.idea/\n*.tmp\n"


def plain_python(folder, name="manifest-linux-x64.json"):
    """The same walk in Python: os.walk, relpath, fnmatch, getsize, hashlib."""
    dist_dir = os.path.join("build", folder)
    patterns = []
    for path in (os.path.join(dist_dir, ".gitignore"), ".gitignore"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as fh:
                patterns += [s for s in (l.strip() for l in fh) if s and not s.startswith("#")]

    files = {}
    for root, _, names in os.walk(dist_dir):
        for f in names:
            if f == name:
                continue
            full = os.path.join(root, f)
            rel = os.path.relpath(full, dist_dir).replace(os.sep, "/")
            if reference_is_ignored(rel, patterns):
                continue
            size = os.path.getsize(full)
            with open(full, "rb") as fh:
                if size >= build.BLOCK_THRESHOLD:
                    whole, blocks = hashlib.sha256(), []
                    while chunk := fh.read(build.BLOCK_SIZE):
                        whole.update(chunk)
                        blocks.append(hashlib.sha256(chunk).hexdigest())
                    files[rel] = {"size": size, "sha256": whole.hexdigest(),
                                  "block_size": build.BLOCK_SIZE, "blocks": blocks}
                else:
                    files[rel] = hashlib.sha256(fh.read()).hexdigest()
    doc = {"app_name": "a", "version": "1", "os": "linux", "arch": "x64", "files": files}
    with open(os.path.join(dist_dir, name), "w", encoding="utf-8") as fh:
        json.dump(doc, fh, indent=2, ensure_ascii=False)


def make_tree(root, folder, sizes, subdirs=20):
    dist = os.path.join(root, "build", folder)
    chunk = os.urandom(MiB)
    for i, size in enumerate(sizes):
        d = os.path.join(dist, f"d{i % subdirs:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as fh:
            left = size
            while left > 0:
                fh.write(chunk[:min(left, MiB)])
                left -= MiB
    with open(os.path.join(root, ".gitignore"), "w") as fh:
        fh.write(GITIGNORE)
    return sum(sizes)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def native(folder):
    build.generate_manifest("a", "1", "linux", "x64", folder)


def in_memory_hashing(sizes, repeat):
    """hashlib doing the manifest's hashing work on data already in memory:
    whole-file hashes below the threshold; a running hash plus one hash per
    1 MiB block at or above it."""
    data = os.urandom(MiB)

    def work():
        for size in sizes:
            if size >= build.BLOCK_THRESHOLD:
                whole = hashlib.sha256()
                left = size
                while left > 0:
                    piece = data[:min(left, MiB)] if left < MiB else data
                    whole.update(piece)
                    hashlib.sha256(piece).hexdigest()
                    left -= MiB
                whole.hexdigest()
            else:
                h = hashlib.sha256()
                left = size
                while left > 0:
                    h.update(data[:min(left, MiB)] if left < MiB else data)
                    left -= MiB
                h.hexdigest()
    return best_of(repeat, work)


def peak_growth(root, folder, fn="native"):
    """Peak RSS growth (KiB) of one manifest run, in a fresh process: the
    high-water mark is reset just before the run (Linux /proc/self/clear_refs)."""
    code = (
        "import os, sys, io, contextlib; sys.path.insert(0, %r); sys.path.append(%r)\n"
        "import bench_manifest as b\n"
        "os.chdir(%r)\n"
        "def hwm():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(('VmHWM', 'VmRSS')): yield int(line.split()[1])\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = list(hwm())[1]\n"
        "with contextlib.redirect_stdout(io.StringIO()): getattr(b, %r)(%r)\n"
        "print(list(hwm())[0] - before)"
    ) % (HERE, STANDINS, root, fn, folder)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--large-mib", type=int, default=1024, help="size of the large-file tree")
    ap.add_argument("--small-count", type=int, default=20000, help="files in the small-file tree")
    ap.add_argument("--small-bytes", type=int, default=4096, help="size of each small file")
    ap.add_argument("--huge-mib", type=int, default=512, help="one file for the memory check")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tmp", default=None, help="folder for the trees (default: system temp)")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="bench_manifest_", dir=args.tmp)
    cwd = os.getcwd()
    devnull = open(os.devnull, "w")
    try:
        os.chdir(root)
        # Large tree: most files above the block threshold, a few below it.
        pattern = [9, 12, 16, 24, 33, 48, 4]
        sizes, total = [], 0
        while total < args.large_mib * MiB:
            s = pattern[len(sizes) % len(pattern)] * MiB + len(sizes) * 4099 % MiB
            sizes.append(s)
            total += s
        nbytes = make_tree(root, "large", sizes)
        small = [args.small_bytes] * args.small_count
        make_tree(root, "small", small, subdirs=200)

        saved = sys.stdout
        sys.stdout = devnull
        try:
            native("large")  # warm the page cache for every contender alike
            t_native_large = best_of(args.repeat, lambda: native("large"))
            t_python_large = best_of(args.repeat, lambda: plain_python("large"))
            native("small")
            t_native_small = best_of(args.repeat, lambda: native("small"))
            t_python_small = best_of(args.repeat, lambda: plain_python("small"))
        finally:
            sys.stdout = saved
        t_mem = in_memory_hashing(sizes, args.repeat)
        single = bytes(64 * MiB)
        t_single = best_of(args.repeat, lambda: hashlib.sha256(single).hexdigest())

        make_tree(root, "mem9", [9 * MiB] * 4)
        make_tree(root, "memhuge", [args.huge_mib * MiB])
        grow_9 = peak_growth(root, "mem9")
        grow_huge = peak_growth(root, "memhuge")
        make_tree(root, "mem8", [8 * MiB - 1] * 4)
        grow_8 = peak_growth(root, "mem8")
        py_8 = peak_growth(root, "mem8", "plain_python")

        print(f"large tree: {len(sizes)} files, {nbytes / MiB:.0f} MiB")
        print(f"  generate_manifest      {t_native_large:8.3f} s  ({nbytes / MiB / t_native_large:7.0f} MiB/s)")
        print(f"  plain Python           {t_python_large:8.3f} s")
        print(f"  hashlib in memory, same hashing work {t_mem:8.3f} s "
              f"(single-pass hashlib: {64 / t_single:.0f} MiB/s)")
        print(f"  ratio in-memory/native {t_mem / t_native_large:8.2f}x   (goal >= 0.9)")
        print(f"  ratio python/native    {t_python_large / t_native_large:8.2f}x")
        print(f"small tree: {args.small_count} files of {args.small_bytes} bytes")
        print(f"  generate_manifest      {t_native_small:8.3f} s")
        print(f"  plain Python           {t_python_small:8.3f} s")
        print(f"  ratio python/native    {t_python_small / t_native_small:8.2f}x   (goal >= 2)")
        print(f"peak RSS growth of generate_manifest: files of 9 MiB {grow_9} KiB, one file of "
              f"{args.huge_mib} MiB {grow_huge} KiB, files of 8 MiB - 1 {grow_8} KiB "
              f"(plain Python on those: {py_8} KiB)")
    finally:
        os.chdir(cwd)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
