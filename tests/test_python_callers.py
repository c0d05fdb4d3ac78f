"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import fnmatch
import importlib
import inspect
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest
import tomlkit

from support.check import APP
from support.scaffold import lines, tree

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
    # build
    "build.build": "build() -> None\n\n"
        "Compile the workspace in the current folder into an application under build/.",
    "build.read_launcher_meta": "read_launcher_meta() -> tuple[str, str]\n\n"
        "The (app_name, version) pair that launcher.py in the current folder assigns.",
    "build.generate_apps_json": "generate_apps_json() -> None\n\n"
        "Have the workspace's discovered_apps module write apps.json.",
    "build.get_platform": "get_platform() -> tuple[str, str, str, str]\n\n"
        "The running system's (OS label, arch label, display label, icon option).",
    "build.kill_app_process": "kill_app_process(app_name: str) -> None\n\n"
        "Kill every running process whose name begins with the application's.",
    "build.rename_dist_folder": "rename_dist_folder(app_name: str, folder_name: str) -> None\n\n"
        "Make the compiler's output build/<folder_name>, without node_modules folders.",
    "build.load_config": "load_config() -> dict\n\n"
        "The [build] table of builder.toml in the current folder, or an empty mapping.",
    "build.build_compiler_args": "build_compiler_args(app_name: str, version: str, os_label: str, "
        "icon_arg: str, config: dict) -> list[str]\n\n"
        "The compiler's argument list: the defaults, then the configuration's extras.",
    "build.run_compiler": "run_compiler(args: list[str]) -> None\n\n"
        "Run the compiler on args[1:], streaming its output; RuntimeError when it fails.",
    # deploy
    "deploy.deploy": "deploy(folder: str | None) -> None\n\n"
        "Write .github/workflows/tarnwick.yaml with the app's name, version and key.",
    # publish
    "publish.publish":
        "publish(os_label: str, code: str | None, folder: str | None = '') -> bool\n\n"
        "Upload the build for this OS label to the update server; True once the server has it.",
    # baseurl
    "baseurl.baseurl": "baseurl() -> str\n\nThe update server's base URL; it ends in '/'.",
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
    "auto_update.check_update":
        "check_update(app_name: str, version: str, status_label: object | None = None, "
        "progress_bar: object | None = None) -> bool\n\n"
        "Update this application when the server offers another version: True when the update "
        "script was started and the caller must exit now, False to start normally.",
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


def _outcome(call, capsys=None):
    """What a call gives a caller: its result, or the type and text of what it
    raised; with capsys, also what it printed."""
    try:
        got = ("returned", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        got = ("raised", type(e), str(e))
    return got if capsys is None else got + (capsys.readouterr().out,)


# release

def _same_as(*args):
    """The expected outcome: what the function gives for these other arguments."""
    return ("same as", args)


class _Named:
    """Any object as a mapping key: its text is a key name, yet it equals no str."""

    def __str__(self):
        return "KEY"


RELEASE_CALLS = [
    # (module, function, arguments, expected): an exception type, the outcome of other
    # arguments, or (result, printed text)
    ("build", "build_compiler_args", (None,) * 5, AttributeError),
    ("build", "build_compiler_args", (None,) * 4 + ({},), _same_as(*("None",) * 4 + ({},))),
    ("build", "build_compiler_args", (7, 2.5, b"x", 3, {}), _same_as("7", "2.5", "b'x'", "3", {})),
    ("build", "run_compiler", (None,), TypeError),
    ("build", "kill_app_process", (None,), AttributeError),
    ("build", "rename_dist_folder", (None, None), _same_as("None", "None")),
    ("deploy", "deploy", (None,), _same_as("any text")),
    ("deploy", "_inject_env", (None, None), AttributeError),
    ("deploy", "_inject_env", (None, {}), AttributeError),
    ("deploy", "_inject_env", ("a\n", {"KEY": None}), _same_as("a\n", {"KEY": "None"})),
    ("deploy", "_inject_env", ("env:\n  KEY: old", {_Named(): 1}),
     ('env:\n  KEY: old\n  KEY: "1"', "")),
    ("publish", "publish", (None, None, None), _same_as("linux", "", "")),
    ("publish", "publish", (None, None), TypeError),
]


@pytest.mark.parametrize("module, name, args, expected", RELEASE_CALLS,
                         ids=[f"{m}.{n}-{i}" for i, (m, n, _, _) in enumerate(RELEASE_CALLS)])
def test_release_functions_take_any_argument(tmp_path, monkeypatch, capsys, module, name, args,
                                             expected):
    mod = importlib.import_module(f"orvane_cmd.{module}")
    # Nothing may reach the shipped server address; a closed port refuses at once.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}/"
    if hasattr(mod, "baseurl"):
        monkeypatch.setattr(mod, "baseurl", lambda: closed)
    monkeypatch.chdir(tmp_path)
    if len(args) == 2 and name == "publish":
        (tmp_path / "build").mkdir()
    fn = getattr(mod, name)
    got = _outcome(lambda: fn(*args), capsys)
    assert "incompatible function arguments" not in str(got)
    if isinstance(expected, type):
        assert got[:2] == ("raised", expected), got
    elif expected[0] == "same as":
        assert got == _outcome(lambda: fn(*expected[1]), capsys)
    else:
        assert got == ("returned",) + expected


# build: manifest and ignore rules. What the Python body does with each value,
# step by step: the first step that cannot take it raises, or the rule answers.
BUILD_MANIFEST_CALLS = [
    ("load_gitignore", (None,), lambda: os.path.join(None, ".gitignore")),
    ("is_ignored", (None, None), lambda: getattr(None, "split")),
    ("is_ignored", ("a", None), lambda: iter(None)),
    ("is_ignored", ("x/node_modules", None), lambda: True),
    ("is_ignored", ("a", [None]), lambda: os.path.normcase(None)),
    ("is_ignored", ("a", ["b", b"a"]), lambda: fnmatch.fnmatch("a", b"a")),
    ("generate_manifest", (None,) * 5, lambda: os.path.join("build", None)),
    ("generate_manifest", ("a", "1", None, "x64", "f"), lambda: "manifest-" + None),
    ("generate_manifest", ("a", "1", "linux", None, "f"), lambda: "manifest-linux-" + None),
]


@pytest.mark.parametrize("name, args, python_body", BUILD_MANIFEST_CALLS)
def test_build_manifest_functions_take_any_argument_as_python_would(name, args, python_body):
    build = importlib.import_module("orvane_cmd.build")
    assert _outcome(lambda: getattr(build, name)(*args)) == _outcome(python_body)


# update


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
    monkeypatch.setattr(sys, "argv", ["orvane", module, word])
    ws = tmp_path / "ws"
    seen = []
    for folder in (None, "None"):
        shutil.rmtree(ws, ignore_errors=True)
        ws.mkdir()
        monkeypatch.chdir(ws)
        if module in ("createapp", "createapi", "market"):
            orvane_cmd.init.create_file("")
            capsys.readouterr()
        seen.append((_outcome(lambda: command(folder)), lines(capsys), tree(ws)))
    assert seen[0] == seen[1]
    assert seen[0][0] == ("returned", None) and seen[0][1][-1] == last_line


def test_scaffold_create_file_none_names_the_project_orvane(tmp_path, monkeypatch, capsys):
    import orvane_cmd.init
    monkeypatch.chdir(tmp_path)
    assert orvane_cmd.init.create_file(None) is True
    pyproject = tomlkit.parse((tmp_path / "pyproject.toml").read_text("utf-8"))
    assert pyproject["tool"]["poetry"]["name"] == "orvane"


# The body's own error for None, the one the same Python statement raises.
@pytest.mark.parametrize("module, function, args, reference", [
    ("copyfile", "copy_files", (None, None), lambda: os.makedirs(None, exist_ok=True)),
    ("copyfile", "copy_files", ("src", None), lambda: os.makedirs(None, exist_ok=True)),
    ("changeapps", "create_project_apps_py", ("apps.py", "tarnwick", None), None),
    ("changeapps", "create_project_apps_py", ("apps.py", None, "stock"), None),
    ("changeapps", "create_project_apps_py", (None, None, None), None),
    ("changeapps", "create_plugins_apps_py", ("apps.py", None), None),
])
def test_scaffold_none_reaches_the_body(tmp_path, monkeypatch, module, function, args, reference):
    monkeypatch.chdir(tmp_path)
    fn = getattr(importlib.import_module("orvane_cmd." + module), function)
    got = _outcome(lambda: fn(*args))
    if reference is None:
        assert got[:2] == ("raised", ValueError) and "None" in got[2]
    else:
        assert got == _outcome(reference)
    assert os.listdir(tmp_path) == []


# admin


def test_admin_port_none_reaches_the_body(monkeypatch):
    import orvane_cmd.killport
    def connect_ex():
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.connect_ex(("localhost", None))
    ran = []
    monkeypatch.setattr(orvane_cmd.killport, "subprocess", type("S", (), {"run": ran.append}))
    for call in (lambda: orvane_cmd.killport.kill_process_on_port(None),
                 lambda: orvane_cmd.killport.kill_process_on_port(port=None)):
        assert _outcome(call) == _outcome(connect_ex)
    assert ran == []
