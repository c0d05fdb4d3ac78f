"""Helpers for tests that run the update script for real: stand-in executables,
running the script and waiting for it, and folder snapshots."""

import contextlib
import os
import shlex
import subprocess
import time

import pytest

from support.manifest import snapshot

__all__ = [
    "make_exe", "old_exe_script", "new_exe_script", "start_old_exe", "start_update_script",
    "run_update_script",
    "wait_until", "wait_for_update_script", "update_script_pids", "snapshot", "small_file_system",
]


def make_exe(path, body):
    """Write a bash stand-in executable at `path` (mode 755)."""
    path = os.fspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)
    return path


def old_exe_script(watched, log, linger=1.5):
    """Body of a running "old executable": it stays alive for `linger` seconds,
    then appends the content of `watched` as it stands at that moment to `log`
    and exits. If the update script copied before the old process ended, the
    log shows the new content."""
    return (f"sleep {linger}\n"
            f"{{ cat {shlex.quote(os.fspath(watched))}; echo; }} >> {shlex.quote(os.fspath(log))}\n")


def new_exe_script(record, text="started"):
    """Body of a "new executable" that records that it started (and as what)."""
    return f'echo "{text} $0" >> {shlex.quote(os.fspath(record))}\n'


def start_old_exe(path):
    """Start the stand-in at `path` so that its command line holds that path
    (the kernel runs `/bin/bash <path>`)."""
    return subprocess.Popen([os.fspath(path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_update_script(script_path, output=subprocess.DEVNULL):
    """Start the update script the way the client starts it: bash, the script's
    path as its one argument, a session (and process group) of its own."""
    return subprocess.Popen(["bash", os.fspath(script_path)], stdin=subprocess.DEVNULL,
                            stdout=output, stderr=output, start_new_session=True)


def run_update_script(script_path, timeout=60):
    """Run the update script as the client starts it and wait for it to end.
    Returns the CompletedProcess; raises subprocess.TimeoutExpired (after
    killing the script) when it does not end within `timeout` seconds."""
    proc = start_update_script(script_path, output=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def wait_until(predicate, timeout=30, interval=0.05):
    """Poll `predicate` until it returns a true value (returned) or `timeout`
    seconds pass (returns the last false value)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            return fh.read().split(b"\0")[:-1]
    except OSError:
        return None


def update_script_pids(app_dir):
    """Pids of processes running `bash <app_dir>/update.sh` (for scripts that
    the client started detached)."""
    script = os.fsencode(os.path.join(os.fspath(app_dir), "update.sh"))
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            args = _cmdline(name)
            if args and len(args) >= 2 and os.path.basename(args[0]) == b"bash" and args[1] == script:
                found.append(int(name))
    return found


def wait_for_update_script(app_dir, timeout=60):
    """Wait until no update script of `app_dir` runs any more; True when none does."""
    return wait_until(lambda: not update_script_pids(app_dir), timeout=timeout)


@contextlib.contextmanager
def small_file_system(path, size):
    """A tmpfs of `size` bytes mounted at `path` (made when missing) for the
    duration, so that a copy onto it runs out of room; skips the test where
    mounting is not allowed."""
    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                             capture_output=True, text=True)
    if mounted.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "--lazy", path], check=True)
