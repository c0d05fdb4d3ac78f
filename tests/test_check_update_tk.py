"""check_update with a real Tk status label and ttk progress bar on a virtual display."""

import os
import shutil
import subprocess

import pytest


MiB = 1024 * 1024


@pytest.fixture(scope="module")
def display():
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        pytest.skip("Xvfb is not installed")
    # Xvfb picks a free display itself and writes its number to the pipe.
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(write_fd), "-screen", "0", "640x480x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as fh:
        number = fh.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        pytest.skip("Xvfb did not start")
    yield ":" + number
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def window(display, monkeypatch):
    monkeypatch.setenv("DISPLAY", display)
    import tkinter as tk
    from tkinter import ttk

    shown = []

    class Label(tk.Label):
        def config(self, **kw):
            super().config(**kw)
            shown.append(self.cget("text"))

    root = tk.Tk()
    label = Label(root, text="starting")
    bar = ttk.Progressbar(root, maximum=100, length=300)
    label.pack()
    bar.pack()
    root.update()
    yield root, label, bar, shown
    root.destroy()


def test_block_patch_with_real_widgets(scenario, window):
    root, label, bar, shown = window
    sc = scenario
    big1 = os.urandom(10 * MiB + 77)
    big2 = bytearray(big1)
    for i in (2, 5, 10):
        big2[i * MiB + 9] ^= 0xFF
    sc.install(sc.build("b1", {"demo.bin": "old", "big.dat": big1}), "1.0",
               threshold=8 * MiB, block_size=MiB)
    sc.release(sc.build("b2", {"demo.bin": "old", "big.dat": bytes(big2)}), "2.0",
               threshold=8 * MiB, block_size=MiB)

    assert sc.mod.check_update("demo", "1.0", label, bar) is True
    assert float(bar.cget("value")) == 100.0
    assert label.cget("text") == "Update download complete, applying..."
    assert shown == [
        "Checking for updates...",
        "New version 2.0 found (upgrade), updating...",
        "Preparing to download 1 files  0.0MB / 3.0MB (0%)",
        "Downloading big.dat  1.0MB / 3.0MB (33%)",
        "Downloading big.dat  2.0MB / 3.0MB (67%)",
        "Downloading big.dat  3.0MB / 3.0MB (100%)",
        "Update download complete, applying...",
    ]
    assert open(os.path.join(sc.handed_over()[0], "big.dat"), "rb").read() == bytes(big2)
