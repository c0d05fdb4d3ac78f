"""Checks the server runs before loading packages and workspace modules."""

import os
from importlib import metadata

# Distributions that are part of every install and need no check.
ignore_pkg = ["pip", "setuptools", "wheel", "orvane"]
# Workspace entries that are never project modules.
ignore_cwd = ["__pycache__", "dbs", "logs", "node_modules", "templates", ".git", ".idea"]


def pkg_check(name):
    """Whether the distribution ``name`` is installed."""
    if name in ignore_pkg:
        return True
    try:
        metadata.distribution(name)
    except metadata.PackageNotFoundError:
        return False
    return True


def cwd_check(path=None):
    """Whether ``path`` (default: the working directory) is a workspace."""
    path = path or os.getcwd()
    return os.path.isfile(os.path.join(path, "setup.ini"))
