"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import importlib

import pytest

# -- the modules --------------------------------------------------------------------------

MODULES = [
    "build", "publish", "deploy", "baseurl", "setup",                    # release
    "auto_update",                                                        # update
    "init", "welcome", "copyfile", "project", "plugins", "market",        # scaffold
    "changeapps", "createapp", "createapi",
    "migrate", "initadmin", "initpwd", "killport",                        # admin
]


def module_facts(module):
    """A module's text and {name: __doc__} of the functions it defines itself
    (not underscored, not imported from elsewhere)."""
    functions = {k: v.__doc__ for k, v in vars(module).items()
                 if not k.startswith("_") and callable(v) and not isinstance(v, type)
                 and getattr(v, "__module__", None) == module.__name__}
    return {"doc": module.__doc__, "functions": functions}


def _packaging_script_facts(folder):
    # Importing the packaging script runs it, so it runs in a child, from the
    # layout it packages, with an argument that only prints the project name.
    import inspect
    import json
    import os
    import shutil
    import subprocess
    import sys

    import orvane_cmd
    (folder / "build").mkdir()
    for where in (folder, folder / "build"):
        shutil.copy2(orvane_cmd.__file__, where)
    code = inspect.getsource(module_facts) + (
        "import json, sys\n"
        "sys.argv = ['setup.py', '--name']\n"
        "import orvane_cmd.setup\n"
        "print(json.dumps(module_facts(orvane_cmd.setup)))\n")
    path = os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")])
    r = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=path), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    name, facts = r.stdout.splitlines()
    assert name == "orvane_cmd"
    return json.loads(facts)


@pytest.fixture(scope="module")
def facts(tmp_path_factory):
    """facts("orvane_cmd.<name>") -> module_facts of that module, each imported once."""
    seen = {}

    def get(name):
        if name not in seen:
            seen[name] = (_packaging_script_facts(tmp_path_factory.mktemp("setup"))
                          if name == "orvane_cmd.setup"
                          else module_facts(importlib.import_module(name)))
        return seen[name]
    return get


@pytest.mark.parametrize("name", ["orvane_cmd"] + [f"orvane_cmd.{m}" for m in MODULES])
def test_every_module_imports_with_its_one_line_text(facts, name):
    doc = facts(name)["doc"]
    assert isinstance(doc, str) and doc.strip() == doc and doc and "\n" not in doc, repr(doc)


# -- signatures and docstrings, by subsystem ----------------------------------------------
# "module.function": the function's whole __doc__ (signature line, blank line, docstring).

HELP_RELEASE = {
}

HELP_UPDATE = {
}

HELP_SCAFFOLD = {
}

HELP_ADMIN = {
}

HELP = {**HELP_RELEASE, **HELP_UPDATE, **HELP_SCAFFOLD, **HELP_ADMIN}


@pytest.mark.parametrize("qualname", sorted(HELP))
def test_help_shows_the_pinned_signature_and_docstring(facts, qualname):
    module, name = qualname.rsplit(".", 1)
    assert facts(f"orvane_cmd.{module}")["functions"][name] == HELP[qualname]


def test_help_tables_name_every_public_function(facts):
    public = {f"{m}.{name}" for m in MODULES for name in facts(f"orvane_cmd.{m}")["functions"]}
    # (without a pinned text, pinned but gone)
    assert (sorted(public - HELP.keys()), sorted(HELP.keys() - public)) == ([], [])


# -- any argument reaches the body, by subsystem ------------------------------------------

# release

# update

# scaffold

# admin
