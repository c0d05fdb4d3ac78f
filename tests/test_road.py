"""The release road end to end with the compiler stand-in: scaffold, build, publish,
change, build, publish, then the first build updates itself to the second."""
import os
import re
import socket
import subprocess
import sys

import pytest

ROAD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools",
                    "road.py")


def port_8000_free():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 8000)) != 0


@pytest.mark.skipif(not port_8000_free(), reason="the road's update server needs port 8000")
def test_release_road_with_the_compiler_stand_in(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    r = subprocess.run([sys.executable, ROAD, "--fake-compiler", "--workdir", str(tmp_path)],
                       capture_output=True, text=True, timeout=600, env=env)
    out = r.stdout
    assert r.returncode == 0, out[-4000:] + r.stderr[-4000:]
    assert "[road] the new executable reports: [launcher] tarnwick 1.0.1 started" in out
    assert "[road] the installation equals build 1.0.1" in out
    # The first build's launcher saw the update and handed over.
    assert "[launcher] update in progress, exiting" in out
    # Only what changed travelled: the launcher executable, the changed source,
    # the new data file and two blocks of the large library.
    summary = [line for line in out.splitlines() if line.startswith("[road]   update:")]
    assert summary, out[-2000:]
    m = re.search(r"(\d+) bytes of files .* installation (\d+) bytes", summary[0])
    moved, installation = int(m.group(1)), int(m.group(2))
    assert installation > 12 * 2**20
    assert 2 * 2**20 <= moved < 2 * 2**20 + 64 * 1024
    assert re.search(r"planned \d+ bytes .* fell back to a whole download: 0$", out, re.M), out
    installed = tmp_path / "installed"
    assert not (installed / "assets" / "old.txt").exists()
    assert (installed / "assets" / "new.txt").read_text() == "data added in the second version\n"
    assert not (installed / "update.sh").exists()
