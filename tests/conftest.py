import os
import sys

STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins")

# Child processes (launchers, built apps, `python -m orvane_update_server`)
# must find the stand-ins as well, hence the environment too.
sys.path.insert(0, STANDINS)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [STANDINS] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

from _server_fixture import *  # noqa: E402,F401,F403
