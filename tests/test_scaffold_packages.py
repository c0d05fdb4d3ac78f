"""Project packages, plugin packages and the marketplace install."""

import configparser
import logging
import os
import shutil
import sys
import types

import pytest
import tomlkit

import orvane_cmd.market as market
import orvane_cmd.plugins as plugins
import orvane_cmd.project as project
from support.scaffold import FRAMEWORK, TEMPLATE, lines, run_python, tree

OLD = 1_000_000_000


def poetry_name(workspace):
    return tomlkit.parse((workspace / "pyproject.toml").read_text("utf-8"))["tool"]["poetry"]["name"]


# -- project ----------------------------------------------------------------

@pytest.mark.parametrize("words, existing, expected", [
    (["orvane", "project"], None, "Please enter your project name"),
    (["orvane", "project", "tarnwick"], None, 'Project name "tarnwick" is reserved and cannot be used'),
    (["orvane", "project", "Tarnwick"], None, 'Project name "tarnwick" is reserved and cannot be used'),
    (["orvane", "project", "TARNWICK"], None, 'Project name "tarnwick" is reserved and cannot be used'),
    (["orvane", "project", "shop"], "file", "Project directory already exists"),
    (["orvane", "project", "shop"], "folder", "Project directory already exists"),
    (["orvane", "project", "Django"], None, "Project directory already exists"),
])
def test_project_refusals_touch_nothing(tmp_path, monkeypatch, capsys, argv, words, existing,
                                        expected):
    monkeypatch.chdir(tmp_path)
    argv(*words)
    if existing == "file":
        (tmp_path / "shop").write_text("x")
    elif existing == "folder":
        (tmp_path / "shop").mkdir()
    before = tree(tmp_path)
    assert project.project("anything") is None
    assert lines(capsys) == [expected]
    assert tree(tmp_path) == before


@pytest.mark.parametrize("name", ["shop", "django", "my_proj"])
def test_project_created(tmp_path, monkeypatch, capsys, argv, name):
    monkeypatch.chdir(tmp_path)
    argv("orvane", "project", name)
    project.project("ignored")
    out = lines(capsys)
    assert out[0] == "Copied 'tarnwick' folder to project." and out[-1] == (
        "Initialized project workspace " + name)
    pkg = tmp_path / name
    assert sorted(os.listdir(pkg)) == ["__init__.py", "orvaneconf.ini", "templates"]
    assert (pkg / "__init__.py").read_bytes() == b""
    assert (pkg / "orvaneconf.ini").read_bytes() == open(
        os.path.join(TEMPLATE, "orvaneconf.ini"), "rb").read()
    expected = {k: v for k, v in tree(os.path.join(FRAMEWORK, "templates")).items()
                if ".quasar" not in k.split(os.sep) and ".vscode" not in k.split(os.sep)}
    assert tree(pkg / "templates") == expected and ".vscode" not in str(sorted(expected))
    assert poetry_name(tmp_path) == name
    assert (tmp_path / "launcher.py").is_file()


def test_second_project_keeps_the_workspace_name(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    argv("orvane", "project", "first")
    project.project("")
    argv("orvane", "project", "second")
    project.project("second")
    assert lines(capsys)[-1] == "Initialized project workspace second"
    assert poetry_name(tmp_path) == "first"


def test_project_distribution_scan_failure_is_only_a_warning(tmp_path, monkeypatch, capsys,
                                                             caplog, argv):
    def broken():
        raise RuntimeError("metadata unreadable")
    monkeypatch.setattr(project, "importlib",
                        types.SimpleNamespace(metadata=types.SimpleNamespace(distributions=broken)))
    monkeypatch.chdir(tmp_path)
    argv("orvane", "project", "Django")
    project.project("")
    assert ("root", logging.WARNING, "Could not check installed packages: metadata unreadable") \
        in caplog.record_tuples
    assert lines(capsys)[-1] == "Initialized project workspace Django"


def test_project_with_incomplete_framework(tmp_path, monkeypatch, capsys, caplog, argv, framework):
    pkg = framework(drop=["cmd/file/setup.ini", "cmd/file/pyproject.toml", "templates"])
    ws = tmp_path / "ws"
    ws.mkdir()
    monkeypatch.chdir(ws)
    argv("orvane", "project", "shop")
    project.project("")
    with pytest.raises(OSError) as listing:
        os.listdir(os.path.join(str(pkg), "templates"))
    out = lines(capsys)
    assert out[-1] == "Error creating project directory: " + str(listing.value)
    assert "Initialized project workspace shop" not in out
    assert sorted(os.listdir(ws / "shop")) == ["__init__.py", "orvaneconf.ini", "templates"]
    assert os.listdir(ws / "shop" / "templates") == []
    assert (ws / "launcher.py").is_file() and not (ws / "pyproject.toml").exists()
    assert [lvl for _, lvl, _ in caplog.record_tuples] == [logging.WARNING, logging.WARNING]
    project.project("")
    assert lines(capsys) == ["Project directory already exists"]


def test_project_without_mode_file_or_framework(tmp_path, monkeypatch, capsys, caplog, argv,
                                                framework):
    pkg = framework(drop=["cmd/file/orvaneconf.ini"])
    monkeypatch.chdir(tmp_path)
    argv("orvane", "project", "shop")
    project.project("")
    assert ("root", logging.WARNING, "Essential file not found: " +
            os.path.join(str(pkg), "cmd", "file", "orvaneconf.ini")) in caplog.record_tuples
    assert lines(capsys)[-1] == "Initialized project workspace shop"
    assert sorted(os.listdir(tmp_path / "shop")) == ["__init__.py", "templates"]


def test_project_when_framework_cannot_be_imported(tmp_path, monkeypatch, capsys, argv,
                                                   no_framework):
    monkeypatch.chdir(tmp_path)
    argv("orvane", "project", "shop")
    project.project("")
    [line] = lines(capsys)
    assert line.startswith("Unexpected error during project initialization: ")
    assert os.listdir(tmp_path) == ["shop"] and os.listdir(tmp_path / "shop") == []


# -- plugins ----------------------------------------------------------------

@pytest.mark.parametrize("words, expected", [
    (["orvane", "plugins"], "Please enter your plugins name"),
    (["orvane", "plugins", "my-plugin"], "Invalid plugins name. Please enter a valid plugins name."),
    (["orvane", "plugins", "1plugin"], "Invalid plugins name. Please enter a valid plugins name."),
    (["orvane", "plugins", "class"], "Invalid plugins name. Please enter a valid plugins name."),
    (["orvane", "plugins", "tarnwick"], "Plugins directory already exists"),
    (["orvane", "plugins", "Django"], "Plugins directory already exists"),
])
def test_plugins_refusals_touch_nothing(tmp_path, monkeypatch, capsys, argv, no_framework, words,
                                        expected):
    # no framework: a refusal must come before it is needed
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tarnwick").mkdir()
    argv(*words)
    assert plugins.plugins("x") is None
    assert lines(capsys) == [expected]
    assert os.listdir(tmp_path) == ["tarnwick"]


PLUGIN_INIT = "def version():\n    from {0} import __version__\n    return __version__.version()\n"


@pytest.mark.parametrize("name, skeleton_init", [
    ("myplug", False), ("django", False),
    # the skeleton's files win over what the command wrote before copying it
    ("myplug", True),
])
def test_plugin_package(tmp_path, monkeypatch, capsys, argv, framework, name, skeleton_init):
    # the template's mode does not matter: the plugin is always in plugin mode
    files = {"cmd/file/orvaneconf.ini": "# template\n[mode]\nname = project\n\n[extra]\nA = 1\n"}
    if skeleton_init:
        files["cmd/extends/__init__.py"] = "# skeleton\n"
    framework(files=files, drop=[] if skeleton_init else ["cmd/extends/__init__.py"])
    monkeypatch.chdir(tmp_path)
    argv("orvane", "plugins", name)
    plugins.plugins("x")
    out = lines(capsys)
    assert out[-1] == "Initialized plugins workspace " + name
    assert "Copied setup.ini to project." in out
    pkg = tmp_path / name
    assert (pkg / "__init__.py").read_text() == (
        "# skeleton\n" if skeleton_init else PLUGIN_INIT.format(name))
    assert (pkg / "orvaneconf.ini").read_text() == "[mode]\nname = plugins\n\n[extra]\na = 1\n\n"
    template_version = os.path.join(TEMPLATE, "__version__.py")
    assert (pkg / "__version__.py").read_bytes() == open(template_version, "rb").read()
    assert os.stat(pkg / "__version__.py").st_mtime == os.stat(template_version).st_mtime
    skeleton = tree(os.path.join(FRAMEWORK, "cmd", "extends"))
    got = tree(pkg)
    for rel, content in skeleton.items():
        if rel not in ("apps.py", "__init__.py"):
            assert got[rel] == content, rel
    assert f"class {name.capitalize()}Config(AppConfig):" in got["apps.py"].decode()
    # the workspace around it, with the default Poetry name
    assert (tmp_path / "tarnwick").is_dir()
    assert tomlkit.parse((tmp_path / "pyproject.toml").read_text())["tool"]["poetry"]["name"] == "orvane"
    if not skeleton_init:
        # the package works: version() reaches its own __version__ module
        got = run_python(f"import {name}; print({name}.version())", cwd=tmp_path)
        assert got.stdout == "0.1.0\n", got.stderr


def test_plugin_without_mode_section_in_template(tmp_path, monkeypatch, argv, framework):
    framework(files={"cmd/file/orvaneconf.ini": "[other]\nx = 1\n"})
    monkeypatch.chdir(tmp_path)
    argv("orvane", "plugins", "myplug")
    with pytest.raises(configparser.NoSectionError):
        plugins.plugins("")
    assert sorted(os.listdir(tmp_path / "myplug")) == ["__init__.py", "__version__.py",
                                                      "orvaneconf.ini"]
    argv("orvane", "plugins", "myplug")
    plugins.plugins("")


# -- marketplace install ----------------------------------------------------

@pytest.fixture
def market_env(tmp_path, monkeypatch):
    """An installed-looking package `shopkit` on a temp sys.path entry, and a workspace."""
    site = tmp_path / "site"
    pkg = site / "shopkit"
    for rel, text in {"__init__.py": "", "views.py": "x = 1\n", "__pycache__/views.cpython.pyc": "c",
                      ".vscode/settings.json": "{}", "static/.quasar/s.json": "{}",
                      "static/app.js": "js", "data/table.csv": "a,b\n"}.items():
        (pkg / rel).parent.mkdir(parents=True, exist_ok=True)
        (pkg / rel).write_text(text)
    os.utime(pkg / "data" / "table.csv", (OLD, OLD))
    (site / "lonely.py").write_text("")
    (site / "nsonly").mkdir()
    monkeypatch.syspath_prepend(str(site))
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "setup.ini").write_text("[project]\nname = tarnwick\n\n[other]\nk = v\n")
    monkeypatch.chdir(ws)
    yield types.SimpleNamespace(pkg=pkg, ws=ws)
    for name in ("shopkit", "lonely", "nsonly"):
        sys.modules.pop(name, None)


NOT_PROJECT = ("No project found in the current environment, please check your environment "
               "or install the project first.")


@pytest.mark.parametrize("mode_file", [
    "[mode]\nname = plugins\n", "[mode]\nname = Project\n", "[mode]\nother = x\n",
    "[misc]\nname = project\n", None])
def test_market_refuses_packages_not_in_project_mode(market_env, capsys, argv, mode_file):
    if mode_file is not None:
        (market_env.pkg / "orvaneconf.ini").write_text(mode_file)
    argv("orvane", "market", "shopkit")
    before = tree(market_env.ws)
    assert market.copy_project("shop") is None
    assert lines(capsys) == [NOT_PROJECT]
    assert tree(market_env.ws) == before


@pytest.mark.parametrize("name", ["lonely", "nsonly"])
def test_market_modules_without_a_package_folder(market_env, capsys, argv, name):
    argv("orvane", "market", name)
    market.copy_project("x")
    assert lines(capsys) == [NOT_PROJECT]
    assert sorted(os.listdir(market_env.ws)) == ["setup.ini"]


def test_market_installs_a_project(market_env, capsys, argv):
    (market_env.pkg / "orvaneconf.ini").write_text("[mode]\nname = project\n")
    argv("orvane", "market", "shopkit")
    assert market.copy_project("myshop") is None
    assert lines(capsys) == ["Initialized project workspace shopkit"]
    copied = tree(market_env.ws / "shopkit")
    source = tree(market_env.pkg)
    assert copied == {k: v for k, v in source.items()
                      if ".vscode" not in k and ".quasar" not in k}
    assert "__pycache__/views.cpython.pyc" in copied and ".vscode" in source
    assert os.stat(market_env.ws / "shopkit" / "data" / "table.csv").st_mtime == OLD
    assert (market_env.ws / "setup.ini").read_text() == (
        "[project]\nname = myshop\n\n[other]\nk = v\n\n")
    market.copy_project("myshop")
    assert lines(capsys) == ["Project directory already exists"]


def test_market_setup_ini_kept_when_the_name_does_not_encode(market_env, tmp_path):
    # The settings file is written in the locale's encoding; under an ASCII locale
    # a non-ASCII name cannot be written, and the file stays as it was.
    (market_env.pkg / "orvaneconf.ini").write_text("[mode]\nname = project\n")
    real = tmp_path / "settings" / "setup.ini"
    real.parent.mkdir()
    text = "[project]\nname = tarnwick\n\n[other]\nk = v\n"
    real.write_text(text)
    real.chmod(0o640)
    link = market_env.ws / "setup.ini"
    link.unlink()
    link.symlink_to(real)
    env = dict(os.environ, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONPATH=os.pathsep.join([str(market_env.pkg.parent)] + sys.path))
    got = run_python("""
        import sys
        import orvane_cmd.market as market
        sys.argv = ["orvane", "market", "shopkit"]
        try:
            market.copy_project("caf\\u00e9")
        except UnicodeEncodeError as e:
            print(type(e).__name__, e.object[e.start:e.end] == "\\u00e9")
    """, cwd=market_env.ws, env=env)
    assert (got.stdout, got.stderr) == ("UnicodeEncodeError True\n", "")
    assert os.readlink(link) == str(real)
    assert real.read_text() == text and os.stat(real).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("setup_ini", ["[other]\nk = v\n", None])
def test_market_setup_ini_without_project_section(market_env, capsys, argv, setup_ini):
    (market_env.pkg / "orvaneconf.ini").write_text("[mode]\nname = project\n")
    if setup_ini is None:
        (market_env.ws / "setup.ini").unlink()
    else:
        (market_env.ws / "setup.ini").write_text(setup_ini)
    argv("orvane", "market", "shopkit")
    with pytest.raises(configparser.NoSectionError) as err:
        market.copy_project("myshop")
    assert err.value.section == "project"
    assert (market_env.ws / "shopkit" / "views.py").is_file()
    if setup_ini is None:
        assert not (market_env.ws / "setup.ini").exists()
    else:
        assert (market_env.ws / "setup.ini").read_text() == setup_ini
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("words, existing, expected, exits", [
    (["orvane", "market"], None, "Please enter your project name", False),
    (["orvane", "market", "nosuchpkg_x1"], "nosuchpkg_x1", "Project directory already exists", False),
    (["orvane", "market", "shopkit"], "shopkit", "Project directory already exists", False),
    (["orvane", "market", "nosuchpkg_x1"], None,
     "No package named nosuchpkg_x1 found, please check your package name or install it first.", True),
    (["orvane", "market", "nosuchpkg_x1.sub"], None,
     "No package named nosuchpkg_x1.sub found, please check your package name or install it first.",
     True),
])
def test_market_refusals(market_env, capsys, argv, words, existing, expected, exits):
    (market_env.pkg / "orvaneconf.ini").write_text("[mode]\nname = project\n")
    if existing:
        (market_env.ws / existing).write_text("")
    argv(*words)
    before = tree(market_env.ws)
    if exits:
        with pytest.raises(SystemExit) as stop:
            market.copy_project("x")
        assert stop.value.code == 1
    else:
        market.copy_project("x")
    assert lines(capsys) == [expected]
    assert tree(market_env.ws) == before


def test_market_malformed_mode_file(market_env, argv):
    (market_env.pkg / "orvaneconf.ini").write_text("name = project\n")
    argv("orvane", "market", "shopkit")
    with pytest.raises(configparser.MissingSectionHeaderError):
        market.copy_project("x")
    assert sorted(os.listdir(market_env.ws)) == ["setup.ini"]
