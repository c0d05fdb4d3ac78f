"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import importlib
import socket

import pytest

# -- the modules --------------------------------------------------------------------------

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
    "deploy.deploy": "deploy(folder: object) -> None\n\n"
        "Write .github/workflows/tarnwick.yaml with the app's name, version and key.",
    # publish
    "publish.publish": "publish(os_label: str, code: str | None, folder: object = '') -> bool\n\n"
        "Upload the build for this OS label to the update server; True once the server has it.",
    # baseurl
    "baseurl.baseurl": "baseurl() -> str\n\nThe update server's base URL; it ends in '/'.",
}

HELP_UPDATE = {
}

HELP_SCAFFOLD = {
}

HELP_ADMIN = {
}

# -- any argument reaches the body, by subsystem ------------------------------------------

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


def _outcome(fn, args, capsys):
    try:
        result = fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return type(e), str(e), capsys.readouterr().out
    return result, capsys.readouterr().out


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
    got = _outcome(fn, args, capsys)
    assert "incompatible function arguments" not in str(got)
    if isinstance(expected, type):
        assert got[0] is expected, got
    elif expected[0] == "same as":
        assert got == _outcome(fn, expected[1], capsys)
    else:
        assert got == expected

# update

# scaffold

# admin
