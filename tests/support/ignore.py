"""The ignore rule written out with the standard fnmatch: the oracle the native
matcher of the build and of the update client is checked against."""
import fnmatch
import os


def reference_is_ignored(rel_path, patterns):
    if "node_modules" in rel_path.split("/"):
        return True
    base = os.path.basename(rel_path)
    for pattern in patterns:
        if fnmatch.fnmatch(rel_path, pattern) or fnmatch.fnmatch(base, pattern):
            return True
        if pattern.endswith("/"):
            name = pattern.rstrip("/")
            if rel_path.startswith(name + "/") or ("/" + name + "/") in rel_path:
                return True
    return False
