"""What the tests share. Fixtures are loaded for every test by conftest.py
(pytest_plugins); helpers and constants are imported by name from their module."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STANDINS = os.path.join(ROOT, "standins")
