import os
import sys

from support import STANDINS

# Child processes (launchers, built apps, `python -m orvane_update_server`)
# must find the stand-ins as well, hence the environment too.
sys.path.insert(0, STANDINS)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [STANDINS] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

# The shared fixtures, for every test file without an import.
pytest_plugins = ["support.server", "support.check", "support.scaffold", "support.workspace"]
