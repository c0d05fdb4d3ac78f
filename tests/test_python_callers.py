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
}

HELP_SCAFFOLD = {
    "init.create_file":
        "create_file(folder: str | None = '') -> bool\n\n"
        "Lay down the workspace in the current folder; True when the layout ran to its end.",
    "welcome.welcome":
        "welcome() -> None\n\n"
        "Print the start banner.",
    "copyfile.copy_files":
        "copy_files(src_folder: str, dst_folder: str) -> None\n\n"
        "Copy a folder tree into dst_folder, merging, without .quasar and .vscode folders.",
    "project.project":
        "project(folder: str | None) -> None\n\n"
        "Create the project package named by sys.argv[2] and lay down the workspace around it.",
    "plugins.plugins":
        "plugins(folder: str | None) -> None\n\n"
        "Create the plugin package named by sys.argv[2] in the current folder.",
    "market.copy_project":
        "copy_project(folder: str | None) -> None\n\n"
        "Copy the installed project package named by sys.argv[2] into the workspace and record "
        "folder as its project name.",
    "changeapps.create_project_apps_py":
        "create_project_apps_py(path: str, app: str, name: str) -> None\n\n"
        "Write the configuration module of app name in package app to path, then refresh the "
        "workspace's apps.json.",
    "changeapps.create_plugins_apps_py":
        "create_plugins_apps_py(path: str, name: str) -> None\n\n"
        "Write the configuration module of the plugin name to path.",
    "createapp.new_app":
        "new_app(folder: str | None) -> None\n\n"
        "Add the app named by sys.argv[2] to the sample project.",
    "createapi.new_api":
        "new_api(folder: str | None) -> None\n\n"
        "Add the REST-API app named by sys.argv[2] to the sample project.",
}

HELP_ADMIN = {
    "migrate.migrate":
        "migrate() -> None\n\n"
        "Apply every unapplied migration of the framework's database.",
    "initadmin.init_admin":
        "init_admin() -> None\n\n"
        "Make sure a superuser named admin exists, creating or resetting the account.",
    "initpwd.init_password":
        "init_password() -> None\n\n"
        "Reset the password of the superuser named admin to the initial password.",
    "killport.kill_process_on_port":
        "kill_process_on_port(port: int) -> None\n\n"
        "End the processes the connection table lists for the port, when it is in use.",
}

# -- any argument reaches the body, by subsystem ------------------------------------------

# release

# update

# scaffold

import os as _os
import shutil as _shutil
import socket as _socket
import sys as _sys

import tomlkit as _tomlkit

from _scaffold_helpers import lines as _lines, tree as _tree


def _outcome(call):
    """What a call gives a caller: its result, or the type and text of what it raised."""
    try:
        return ("returned", call())
    except Exception as e:
        return ("raised", type(e), str(e))


def _installed_project(site):
    """A package in project mode on a temporary sys.path entry, for the marketplace install."""
    (site / "shopkit").mkdir(parents=True)
    (site / "shopkit" / "__init__.py").write_text("")
    (site / "shopkit" / "orvaneconf.ini").write_text("[mode]\nname = project\n")


# `folder` is unused or only written as text: None does what the text "None" does.
@pytest.mark.parametrize("module, function, word, last_line", [
    ("project", "project", "shop", "Initialized project workspace shop"),
    ("plugins", "plugins", "myplug", "Initialized plugins workspace myplug"),
    ("createapp", "new_app", "stock", "Create APP success stock"),
    ("createapi", "new_api", "stock", "Create APP success stock"),
    ("market", "copy_project", "shopkit", "Initialized project workspace shopkit"),
])
def test_scaffold_folder_none_is_text(tmp_path, monkeypatch, capsys, module, function, word,
                                      last_line):
    import orvane_cmd.init
    command = getattr(importlib.import_module("orvane_cmd." + module), function)
    _installed_project(tmp_path / "site")
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    monkeypatch.setattr(_sys, "argv", ["orvane", module, word])
    ws = tmp_path / "ws"
    seen = []
    for folder in (None, "None"):
        _shutil.rmtree(ws, ignore_errors=True)
        ws.mkdir()
        monkeypatch.chdir(ws)
        if module in ("createapp", "createapi", "market"):
            orvane_cmd.init.create_file("")
            capsys.readouterr()
        seen.append((_outcome(lambda: command(folder)), _lines(capsys), _tree(ws)))
    assert seen[0] == seen[1]
    assert seen[0][0] == ("returned", None) and seen[0][1][-1] == last_line


def test_scaffold_create_file_none_names_the_project_orvane(tmp_path, monkeypatch, capsys):
    import orvane_cmd.init
    monkeypatch.chdir(tmp_path)
    assert orvane_cmd.init.create_file(None) is True
    pyproject = _tomlkit.parse((tmp_path / "pyproject.toml").read_text("utf-8"))
    assert pyproject["tool"]["poetry"]["name"] == "orvane"


# The body's own error for None, the one the same Python statement raises.
@pytest.mark.parametrize("module, function, args, reference", [
    ("copyfile", "copy_files", (None, None), lambda: _os.makedirs(None, exist_ok=True)),
    ("copyfile", "copy_files", ("src", None), lambda: _os.makedirs(None, exist_ok=True)),
    ("changeapps", "create_project_apps_py", ("apps.py", "tarnwick", None), None),
    ("changeapps", "create_project_apps_py", ("apps.py", None, "stock"), None),
    ("changeapps", "create_project_apps_py", (None, None, None), None),
    ("changeapps", "create_plugins_apps_py", ("apps.py", None), None),
])
def test_scaffold_none_reaches_the_body(tmp_path, monkeypatch, module, function, args, reference):
    monkeypatch.chdir(tmp_path)
    got = _outcome(lambda: getattr(importlib.import_module("orvane_cmd." + module), function)(*args))
    if reference is None:
        assert got[:2] == ("raised", ValueError) and "None" in got[2]
    else:
        assert got == _outcome(reference)
    assert _os.listdir(tmp_path) == []


# admin


def test_admin_port_none_reaches_the_body(monkeypatch):
    import orvane_cmd.killport
    def connect_ex():
        with _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM) as s:
            return s.connect_ex(("localhost", None))
    ran = []
    monkeypatch.setattr(orvane_cmd.killport, "subprocess", type("S", (), {"run": ran.append}))
    for call in (lambda: orvane_cmd.killport.kill_process_on_port(None),
                 lambda: orvane_cmd.killport.kill_process_on_port(port=None)):
        assert _outcome(call) == _outcome(connect_ex)
    assert ran == []
