"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import importlib

import pytest

# -- the modules --------------------------------------------------------------------------

# -- signatures and docstrings, by subsystem ----------------------------------------------
# "module.function": the function's whole __doc__ (signature line, blank line, docstring).

HELP_RELEASE = {
    # build: manifest and ignore rules
    "build.load_gitignore": "load_gitignore(dist_dir: str) -> list[str]\n\n"
        "The ignore patterns for the output folder dist_dir: its .gitignore, then the workspace's.",
    "build.is_ignored": "is_ignored(rel_path: str, patterns: list[str]) -> bool\n\n"
        'True when the "/"-separated path is in a node_modules folder or matches one of the '
        "patterns.",
    "build.generate_manifest": "generate_manifest(app_name: str, version: str, os_label: str, "
        "arch: str, folder_name: str) -> None\n\n"
        "Write the update manifest of build/<folder_name> into that folder and copy it to build/.",
}

HELP_UPDATE = {
}

HELP_SCAFFOLD = {
}

HELP_ADMIN = {
}

# -- any argument reaches the body, by subsystem ------------------------------------------

# release

# build: manifest and ignore rules. What the Python body does with each value,
# step by step: the first step that cannot take it raises, or the rule answers.
def _build_none_cases():
    import os

    return [
        ("load_gitignore", (None,), lambda: os.path.join(None, ".gitignore")),
        ("is_ignored", (None, None), lambda: getattr(None, "split")),
        ("is_ignored", ("a", None), lambda: iter(None)),
        ("is_ignored", ("x/node_modules", None), lambda: True),
        ("is_ignored", ("a", [None]), lambda: os.path.normcase(None)),
        ("is_ignored", ("a", ["b", b"a"]), lambda: __import__("fnmatch").fnmatch("a", b"a")),
        ("generate_manifest", (None,) * 5, lambda: os.path.join("build", None)),
        ("generate_manifest", ("a", "1", None, "x64", "f"), lambda: "manifest-" + None),
        ("generate_manifest", ("a", "1", "linux", None, "f"), lambda: "manifest-linux-" + None),
    ]


@pytest.mark.parametrize("name, args, python_body", _build_none_cases())
def test_build_manifest_functions_take_any_argument_as_python_would(name, args, python_body):
    build = importlib.import_module("orvane_cmd.build")
    try:
        want = python_body()
    except Exception as e:
        want = (type(e), str(e))
    try:
        got = getattr(build, name)(*args)
    except Exception as e:
        got = (type(e), str(e))
    assert got == want


# update

# scaffold

# admin
