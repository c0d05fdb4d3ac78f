"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import importlib

import pytest

# -- the modules --------------------------------------------------------------------------

# -- signatures and docstrings, by subsystem ----------------------------------------------
# "module.function": the function's whole __doc__ (signature line, blank line, docstring).

HELP_RELEASE = {
}

HELP_UPDATE = {
    "auto_update.check_update":
        "check_update(app_name: str, version: str, status_label: object | None = None, "
        "progress_bar: object | None = None) -> bool\n\n"
        "Update this application when the server offers another version: True when the update "
        "script was started and the caller must exit now, False to start normally.",
}

HELP_SCAFFOLD = {
}

HELP_ADMIN = {
}

# -- any argument reaches the body, by subsystem ------------------------------------------

# release

# update

from _check_support import APP, mod, scenario  # noqa: E402,F401

REFUSAL = "incompatible function arguments"

# Each module-level function of auto_update with None for its parameters (a
# version given once, so the check goes on): the body's result or error.
UPDATE_NONE = [
    ("check_update", (None, None), False),          # another application's manifest
    ("check_update", (APP, None, None, None), True),  # no remote version equals None
    ("_load_community_key", (None,), TypeError),
    ("_read_gitignore", (None,), TypeError),
    ("_is_ignored", (None, None), AttributeError),
    ("_is_ignored", ("node_modules/x", None), True),  # decided before any pattern
    ("_is_ignored", ("a.txt", ["*.txt", None]), True),
    ("_sha256_file", (None,), TypeError),
    ("_hash_blocks", (None, None), TypeError),
    ("_is_block_entry", (None,), False),
    ("_entry_sha256", (None,), None),
    ("_scan_local_files", (None, None), TypeError),
    ("_generate_update_script", (None,) * 5, TypeError),
    ("_can_reach_server", (None, None), True),       # no host name: left to the requests
    ("_fetch_manifest", (None, None), TypeError),
    ("_url_head_ok", (None, None, None), TypeError),
    ("_download", (None, None, None), TypeError),
    ("_download_range", (None,) * 5, TypeError),
]
UPDATE_NO_PARAMETERS = {"_app_dir", "_detect_platform"}


def test_update_table_covers_every_function(mod):
    functions = {n for n, v in vars(mod).items()
                 if callable(v) and getattr(v, "__module__", None) == mod.__name__}
    assert functions == {name for name, _, _ in UPDATE_NONE} | UPDATE_NO_PARAMETERS


@pytest.mark.parametrize("name, args, expected", UPDATE_NONE,
                         ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(UPDATE_NONE)])
def test_update_functions_take_none(scenario, name, args, expected):
    sc = scenario
    sc.install(sc.build("b1", {"a.txt": "alpha 1"}), "1.0")
    sc.release(sc.build("b2", {"a.txt": "alpha 2"}), "2.0")
    call = getattr(sc.mod, name)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as e:
            call(*args)
        assert REFUSAL not in str(e.value)
    else:
        assert call(*args) == expected


# scaffold

# admin
