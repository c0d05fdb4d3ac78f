"""App configuration modules, app and REST-API app skeletons, and their life in Django."""

import configparser
import json
import os
import sqlite3
import sys

import pytest

import orvane_cmd.changeapps as changeapps
import orvane_cmd.createapi as createapi
import orvane_cmd.createapp as createapp
import orvane_cmd.init as init
from support.scaffold import FRAMEWORK, lines, run_python, tree


def project_apps_text(app, name, stem):
    return "\n".join([
        "from django.apps import AppConfig",
        "",
        "ARGS_MAP = {",
        "    'cron': ['year', 'month', 'day', 'week', 'day_of_week', 'hour', 'minute', 'second', "
        "'start_date', 'end_date', 'timezone'],",
        "    'interval': ['weeks', 'days', 'hours', 'minutes', 'seconds', 'start_date', 'end_date', "
        "'timezone'],",
        "    'date': ['run_date', 'timezone']",
        "}",
        "",
        f"class {stem}Config(AppConfig):",
        f"    name = '{app}.{name}'",
        "",
        "    def ready(self):",
        "        from orvane.server.core.signal import orvane_signals, orvane_data_signals",
        "        from orvane.server.core.models import JobList",
        "        import json",
        "",
        "        try:",
        "            JobList.objects.get_or_create(",
        "                job_id='example_job',",
        "                defaults={",
        "                    'module_name': 'tarnwick.task',",
        "                    'func_name': 'example_job',",
        "                    'trigger': 'interval',",
        "                    'configuration': json.dumps({'minutes': 1}),",
        "                    'description': 'Example scheduled task - Executed once every 1 minute',",
        "                    'type': True,",
        "                }",
        "            )",
        "        except:",
        "            pass",
    ]) + "\n"


@pytest.fixture
def workspace(tmp_path, monkeypatch, capsys):
    """A laid-down workspace as the current directory."""
    ws = tmp_path / "ws"
    ws.mkdir()
    monkeypatch.chdir(ws)
    assert init.create_file("ws") is True
    capsys.readouterr()
    return ws


RECORDER = """
import sys
calls = []
fail = None
def main(folder):
    calls.append((folder, sys.argv, list(sys.argv)))
    if fail:
        raise fail
"""


# -- the configuration module writer ---------------------------------------

@pytest.mark.parametrize("name, stem", [("stock", "Stock"), ("stock_in", "Stock_in"),
                                        ("StockIn", "Stockin"), ("été", "Été")])
def test_project_apps_text_and_discovery(workspace, name, stem):
    folder = workspace / "tarnwick" / name
    folder.mkdir()
    (folder / "apps.py").write_text("x = 1\n" * 100)  # replaced, never appended to
    assert changeapps.create_project_apps_py(str(folder / "apps.py"), "tarnwick", name) is None
    text = (folder / "apps.py").read_text()
    assert text == project_apps_text("tarnwick", name, stem)
    assert len(text.splitlines()) == 30
    assert json.loads((workspace / "apps.json").read_text("utf-8")) == [f"tarnwick.{name}"]


@pytest.mark.parametrize("app, name", [
    ("tarnwick", "2stock"), ("tarnwick", "stock-in"), ("tarnwick", "a.b"), ("tarnwick", "a/b"),
    ("tarnwick", "class"), ("tarnwick", ""), ("tarnwick", 7), ("my-pkg", "stock"), ("None", "x"),
])
def test_project_apps_rejects_non_identifiers(workspace, app, name):
    path = workspace / "tarnwick" / "apps.py"
    with pytest.raises(ValueError):
        changeapps.create_project_apps_py(str(path), app, name)
    assert not path.exists() and not (workspace / "apps.json").exists()


@pytest.mark.parametrize("relative", [False, True])
def test_discovery_sees_a_bare_command_line(tmp_path, monkeypatch, argv, framework, relative):
    framework(files={"cmd/file/discovered_apps.py": RECORDER})
    import orvane.cmd.file.discovered_apps as discovery
    (tmp_path / "ws" / "tarnwick" / "stock").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    words = argv("orvane", "createapp", "stock")
    path = os.path.join("ws", "tarnwick", "stock", "apps.py")
    if not relative:
        path = os.path.join(str(tmp_path), path)
    changeapps.create_project_apps_py(path, "tarnwick", "stock")
    [(folder, seen, seen_words)] = discovery.calls
    assert folder == (os.path.join(str(tmp_path), "ws") if not relative else "ws")
    assert seen_words == ["orvane"] and seen is not words
    assert sys.argv is words and words == ["orvane", "createapp", "stock"]


def test_discovery_failure_reaches_the_caller(tmp_path, monkeypatch, argv, framework):
    framework(files={"cmd/file/discovered_apps.py": RECORDER})
    import orvane.cmd.file.discovered_apps as discovery
    discovery.fail = RuntimeError("discovery broke")
    (tmp_path / "tarnwick" / "stock").mkdir(parents=True)
    argv("orvane", "createapp", "stock")
    path = tmp_path / "tarnwick" / "stock" / "apps.py"
    with pytest.raises(RuntimeError, match="discovery broke"):
        changeapps.create_project_apps_py(str(path), "tarnwick", "stock")
    assert path.read_text() == project_apps_text("tarnwick", "stock", "Stock")
    assert sys.argv == ["orvane"]  # left reduced


def test_missing_discovery_module(tmp_path, argv, no_framework):
    words = argv("orvane", "createapp", "stock")
    with pytest.raises(ImportError):
        changeapps.create_project_apps_py(str(tmp_path / "apps.py"), "tarnwick", "stock")
    assert (tmp_path / "apps.py").read_text() == project_apps_text("tarnwick", "stock", "Stock")
    assert sys.argv is words and len(words) == 3


@pytest.mark.parametrize("name", ["my-plug", "1plug", "def", ""])
def test_plugin_apps_rejects_non_identifiers(tmp_path, name):
    with pytest.raises(ValueError):
        changeapps.create_plugins_apps_py(str(tmp_path / "apps.py"), name)
    assert not (tmp_path / "apps.py").exists()


# -- new_app / new_api --------------------------------------------------------

REFUSALS = [
    (["orvane", "createapp"], "Please enter your app name"),
    *[(["orvane", "createapp", bad], "Invalid app name. Please enter a valid app name.")
      for bad in ["2stock", "stock-in", "a/b", "class", "orvane", ""]],
]


@pytest.mark.parametrize("command", [createapp.new_app, createapi.new_api])
@pytest.mark.parametrize("words, expected", REFUSALS)
def test_app_names_refused_before_anything_is_read(tmp_path, monkeypatch, capsys, argv,
                                                   no_framework, command, words, expected):
    # No framework and no sample project: any read would raise instead.
    monkeypatch.chdir(tmp_path)
    argv(*words)
    assert command("whatever") is None
    assert lines(capsys) == [expected]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode_file, outcome", [
    (None, configparser.NoSectionError),
    ("[other]\nname = project\n", configparser.NoSectionError),
    ("[mode]\nkind = project\n", configparser.NoOptionError),
    ("[mode]\nname = plugins\n", "Invalid project mode. Please create a new project or switch to project mode."),
    ("[mode]\nname = Project\n", "Invalid project mode. Please create a new project or switch to project mode."),
])
@pytest.mark.parametrize("command", [createapp.new_app, createapi.new_api])
def test_sample_project_must_be_in_project_mode(workspace, capsys, argv, command, mode_file,
                                                outcome):
    conf = workspace / "tarnwick" / "orvaneconf.ini"
    if mode_file is None:
        conf.unlink()
    else:
        conf.write_text(mode_file)
    argv("orvane", "createapp", "Orvane")  # the capitalised name passes the name check
    before = tree(workspace)
    if isinstance(outcome, str):
        command("")
        assert lines(capsys) == [outcome]
    else:
        with pytest.raises(outcome):
            command("")
    assert tree(workspace) == before


@pytest.mark.parametrize("command", [createapp.new_app, createapi.new_api])
def test_existing_app_entry(workspace, capsys, argv, command):
    (workspace / "tarnwick" / "stock").write_text("a plain file")
    argv("orvane", "createapp", "stock")
    command("")
    assert lines(capsys) == ["App directory already exists"]


def test_new_app(workspace, capsys, argv):
    argv("orvane", "createapp", "stock")
    assert createapp.new_app("ignored") is None
    assert lines(capsys) == ["Create APP success stock"]
    app = tree(workspace / "tarnwick" / "stock")
    skeleton = tree(os.path.join(FRAMEWORK, "cmd", "extends"))
    assert set(app) == set(skeleton)
    assert {k: v for k, v in app.items() if k != "apps.py"} == {
        k: v for k, v in skeleton.items() if k != "apps.py"}
    assert app["apps.py"].decode() == project_apps_text("tarnwick", "stock", "Stock")
    assert json.loads((workspace / "apps.json").read_text()) == ["tarnwick.stock"]


@pytest.mark.parametrize("command, skeleton", [(createapp.new_app, "extends"),
                                               (createapi.new_api, "newapi")])
def test_skeleton_without_apps_py(workspace, capsys, argv, framework, command, skeleton):
    framework(drop=[f"cmd/{skeleton}/apps.py"])
    argv("orvane", "createapp", "stock")
    with pytest.raises(FileNotFoundError):
        command("")
    assert capsys.readouterr().out == ""
    command("")
    assert lines(capsys) == ["App directory already exists"]


API_SKELETON = {
    "cmd/newapi/filter.py": "from orvane.server.core import models, serializers, filter\r\n"
                            "class ExampleFilter:  # example\r\n",
    "cmd/newapi/models.py": "no words here\r\nsecond\rthird\n",
    "cmd/newapi/serializers.py": "from orvane.server.core import models\n"
                                 "class ExampleSerializer: model = models.Example\n",
    "cmd/newapi/urls.py": "from orvane.server.function import example\n"
                          "from x import a, example, Example\n"
                          "router.register(r'example', views.ExampleViewSet)\n"
                          "f(x, StockIn)\n",
    "cmd/newapi/views.py": "from orvane.server.core import models, serializers, filter\n"
                           "from orvane.server.core import models\n"
                           "class ExampleViewSet: qs = models.Example\n",
}

API_RENAMED = {
    "StockIn": {
        "filter.py": "from tarnwick.StockIn import models, serializers, filter\n"
                     "class StockinFilter:  # stockin\n",
        "models.py": "no words here\nsecond\nthird\n",
        "serializers.py": "from tarnwick.StockIn import models\n"
                          "class StockinSerializer: model = models.Stockin\n",
        "urls.py": "from tarnwick.StockIn import views\n"
                   "from x import a, views, Stockin\n"
                   "router.register(r'stockin', views.StockinViewSet)\n"
                   "f(x, views)\n",
        "views.py": "from tarnwick.StockIn import models, serializers, filter\n"
                    "from orvane.server.core import models\n"
                    "class StockinViewSet: qs = models.Stockin\n",
    },
    "myexample": {
        "filter.py": "from tarnwick.myexample import models, serializers, filter\n"
                     "class MyexampleFilter:  # myexample\n",
        "models.py": "no words here\nsecond\nthird\n",
        "serializers.py": "from tarnwick.myexample import models\n"
                          "class MyexampleSerializer: model = models.Myexample\n",
        "urls.py": "from tarnwick.myexample import views\n"
                   "from x import a, views, Myexample\n"
                   "router.register(r'myexample', views.MyexampleViewSet)\n"
                   "f(x, StockIn)\n",
        "views.py": "from tarnwick.myexample import models, serializers, filter\n"
                    "from orvane.server.core import models\n"
                    "class MyexampleViewSet: qs = models.Myexample\n",
    },
}


@pytest.mark.parametrize("name", sorted(API_RENAMED))
def test_new_api_renames(workspace, capsys, argv, framework, name):
    framework(files=API_SKELETON)
    argv("orvane", "createapi", name)
    createapi.new_api("")
    assert lines(capsys) == ["Create APP success " + name]
    app = workspace / "tarnwick" / name
    for file, expected in API_RENAMED[name].items():
        assert (app / file).read_bytes().decode() == expected, file
    assert (app / "apps.py").read_text() == project_apps_text("tarnwick", name, name.capitalize())
    assert json.loads((workspace / "apps.json").read_text()) == [f"tarnwick.{name}"]


def test_new_api_on_the_framework_skeleton(workspace, capsys, argv):
    argv("orvane", "createapi", "StockIn")
    createapi.new_api("")
    app = workspace / "tarnwick" / "StockIn"
    for file in ("filter.py", "serializers.py", "urls.py", "views.py"):
        text = (app / file).read_text()
        assert "orvane.server" not in text and "xample" not in text, file
    assert "from tarnwick.StockIn import views\n" in (app / "urls.py").read_text()
    assert "class StockinViewSet" in (app / "views.py").read_text()


def test_new_api_skips_missing_modules(workspace, capsys, argv, framework):
    framework(drop=["cmd/newapi/serializers.py", "cmd/newapi/views.py"],
              files={k: v for k, v in API_SKELETON.items() if k.endswith(("filter.py", "urls.py"))})
    argv("orvane", "createapi", "StockIn")
    createapi.new_api("")
    assert lines(capsys) == ["Create APP success StockIn"]
    app = workspace / "tarnwick" / "StockIn"
    assert not (app / "views.py").exists() and not (app / "serializers.py").exists()
    assert (app / "urls.py").read_text() == API_RENAMED["StockIn"]["urls.py"]
    assert (app / "filter.py").read_text() == API_RENAMED["StockIn"]["filter.py"]


def test_new_api_stops_at_a_module_that_is_not_utf8(workspace, capsys, argv, framework):
    files = dict(API_SKELETON)
    files["cmd/newapi/serializers.py"] = b"class Example:  # \xff\n"
    framework(files=files)
    argv("orvane", "createapi", "StockIn")
    with pytest.raises(UnicodeDecodeError):
        createapi.new_api("")
    app = workspace / "tarnwick" / "StockIn"
    assert (app / "filter.py").read_text() == API_RENAMED["StockIn"]["filter.py"]
    assert (app / "models.py").read_bytes() == b"no words here\nsecond\nthird\n"
    assert (app / "serializers.py").read_bytes() == b"class Example:  # \xff\n"
    assert (app / "urls.py").read_bytes().decode() == API_SKELETON["cmd/newapi/urls.py"]
    assert capsys.readouterr().out == ""


# -- in real Django -------------------------------------------------------------

DJANGO_ENV = {"DJANGO_SETTINGS_MODULE": "orvane.server.server.settings"}


def test_generated_app_registers_the_example_job(workspace, capsys, argv, tmp_path):
    argv("orvane", "createapp", "stock")
    createapp.new_app("")
    db = tmp_path / "db.sqlite3"
    env = dict(os.environ, ORVANE_DB_PATH=str(db), **DJANGO_ENV)
    # The table does not exist while the first process loads the app: the
    # hook's failure is swallowed, and migrate creates the table afterwards.
    first = run_python("""
        import django
        django.setup()
        from django.core.management import call_command
        call_command("migrate", verbosity=0)
    """, cwd=workspace, env=env)
    assert first.returncode == 0, first.stderr
    assert sqlite3.connect(db).execute("select count(*) from core_joblist").fetchone() == (0,)
    second = run_python("""
        import django
        django.setup()
        from django.apps import apps
        config = apps.get_app_config("stock")
        print(type(config).__name__, config.name)
    """, cwd=workspace, env=env)
    assert second.returncode == 0, second.stderr
    assert second.stdout == "StockConfig tarnwick.stock\n"
    rows = sqlite3.connect(db).execute(
        "select job_id, module_name, func_name, trigger, configuration, description, type "
        "from core_joblist").fetchall()
    assert rows == [("example_job", "tarnwick.task", "example_job", "interval", '{"minutes": 1}',
                     "Example scheduled task - Executed once every 1 minute", 1)]
    # an existing job is left as it is
    sqlite3.connect(db).execute("update core_joblist set description = 'mine'").connection.commit()
    third = run_python("import django; django.setup()", cwd=workspace, env=env)
    assert third.returncode == 0, third.stderr
    assert sqlite3.connect(db).execute("select count(*), description from core_joblist").fetchone() \
        == (1, "mine")


def test_plugin_app_connects_its_signals(tmp_path, monkeypatch, capsys, argv, framework):
    framework(drop=["cmd/extends/__init__.py"])
    monkeypatch.chdir(tmp_path)
    import orvane_cmd.plugins as plugins
    for name in ("myplug", "plainplug"):
        argv("orvane", "plugins", name)
        plugins.plugins("")
    (tmp_path / "myplug" / "signals.py").write_text(
        "import os\nopen(os.environ['MARK'], 'w').write(__name__)\n")
    got = run_python("""
        import django
        from django.conf import settings
        settings.configure(INSTALLED_APPS=["myplug", "plainplug"])
        django.setup()
        from django.apps import apps
        print(*[type(c).__name__ + ":" + c.label for c in apps.get_app_configs()])
    """, cwd=tmp_path, env=dict(os.environ, MARK=str(tmp_path / "mark")))
    assert got.returncode == 0, got.stderr
    assert got.stdout == "MyplugConfig:myplug PlainplugConfig:plainplug\n"
    assert (tmp_path / "mark").read_text() == "myplug.signals"
