"""Find the apps of a workspace and list them in apps.json for the server
settings to load."""

import configparser
import json
import os
import sys


def project_name(folder):
    config = configparser.ConfigParser()
    config.read(os.path.join(folder, "setup.ini"), encoding="utf-8")
    return config.get("project", "name", fallback="tarnwick")


def main(folder=None):
    folder = os.path.abspath(folder or os.getcwd())
    project = project_name(folder)
    package = os.path.join(folder, project)
    apps = []
    if os.path.isdir(package):
        for entry in sorted(os.listdir(package)):
            if os.path.isfile(os.path.join(package, entry, "apps.py")):
                apps.append(f"{project}.{entry}")
    with open(os.path.join(folder, "apps.json"), "w", encoding="utf-8") as fh:
        json.dump(apps, fh, indent=2, ensure_ascii=False)
    return apps


if __name__ == "__main__":
    # Callers may shorten sys.argv to the script name alone.
    main(sys.argv[1] if len(sys.argv) > 1 else None)
