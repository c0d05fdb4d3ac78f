"""Settings of the embedded Django server.

Paths are relative to the working directory, which is the workspace (or
the folder of a built app) when the server runs.
"""

import json
import os

WORKSPACE = os.getcwd()

SECRET_KEY = os.environ.get("ORVANE_SECRET_KEY", "orvane-development-key-not-for-production")
DEBUG = os.environ.get("ORVANE_DEBUG", "") == "1"
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]


def _generated_apps():
    # apps.json is written by the app discovery step; a missing or broken
    # file just means no generated apps yet.
    try:
        with open(os.path.join(WORKSPACE, "apps.json"), encoding="utf-8") as fh:
            apps = json.load(fh)
    except (OSError, ValueError):
        return []
    return [name for name in apps if isinstance(name, str) and name]


INSTALLED_APPS = [
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "orvane.server.core",
]
INSTALLED_APPS += [name for name in _generated_apps() if name not in INSTALLED_APPS]


def _database_path():
    path = os.environ.get("ORVANE_DB_PATH")
    if not path:
        path = os.path.join(WORKSPACE, "dbs", "db.sqlite3")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    return path


DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": _database_path(),
    }
}

MIDDLEWARE = []
LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"
USE_I18N = True
USE_TZ = True
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
