"""File helpers for the application."""

import os


def list_files(folder, suffix=""):
    """Names of the plain files in folder, sorted, optionally by suffix."""
    return sorted(
        name for name in os.listdir(folder)
        if os.path.isfile(os.path.join(folder, name)) and name.endswith(suffix)
    )
