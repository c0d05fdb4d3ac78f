import ast
import configparser
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest
import tomlkit

import orvane
import orvane_token

PACKAGE = os.path.dirname(orvane.__file__)
TEMPLATE = os.path.join(PACKAGE, "cmd", "file")


def run_python(code, cwd, env_extra=None, executable=sys.executable, timeout=60):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(env_extra or {})
    return subprocess.run([executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


# -- the workspace template ---------------------------------------------

WORKSPACE_FILES = [".gitignore", "LICENSE", "launcher.py", "discovered_apps.py", "logo.icns",
                   "logo.png", "logo.ico", "splash.png", "sqlite3.def", "sqlite3.dll",
                   "README.md", "builder.toml", "pyproject.toml", "setup.ini", "task.py",
                   "orvaneconf.ini", "__version__.py", "tarnwick.yaml",
                   "tarnwick/__init__.py", "tarnwick/orvaneconf.ini", "tarnwick/server.py",
                   "tarnwick/receiver.py", "tarnwick/files.py", "tarnwick2/__init__.py",
                   "tarnwick2/README.md"]


def test_template_files_present():
    missing = [f for f in WORKSPACE_FILES if not os.path.isfile(os.path.join(TEMPLATE, f))]
    assert missing == []
    # The workspace command adds task.py to the project package itself.
    assert not os.path.exists(os.path.join(TEMPLATE, "tarnwick", "task.py"))


@pytest.mark.parametrize("rel,section,key,value", [
    ("setup.ini", "project", "name", "tarnwick"),
    ("orvaneconf.ini", "mode", "name", "project"),
    ("tarnwick/orvaneconf.ini", "mode", "name", "project"),
])
def test_ini_files(rel, section, key, value):
    config = configparser.ConfigParser()
    assert config.read(os.path.join(TEMPLATE, rel), encoding="utf-8")
    assert config.get(section, key) == value


def test_pyproject_round_trips_through_tomlkit():
    with open(os.path.join(TEMPLATE, "pyproject.toml"), encoding="utf-8") as fh:
        text = fh.read()
    doc = tomlkit.parse(text)
    assert tomlkit.dumps(doc) == text
    poetry = doc["tool"]["poetry"]
    assert {"name", "version", "description", "authors"} <= set(poetry)
    assert "dependencies" in poetry
    assert any(line.lstrip().startswith("#") for line in text.splitlines())


def test_builder_toml_has_four_empty_lists():
    with open(os.path.join(TEMPLATE, "builder.toml"), encoding="utf-8") as fh:
        build = tomlkit.parse(fh.read())["build"]
    keys = ["include_packages", "include_modules", "nofollow_import_to", "include_data_files"]
    assert {k: list(build[k]) for k in keys} == {k: [] for k in keys}


def test_gitignore_rules():
    with open(os.path.join(TEMPLATE, ".gitignore"), encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    for rule in ["__pycache__/", "*.pyc", "*.log", "logs/", "dbs/", "node_modules/", ".idea/",
                 "*.tmp"]:
        assert rule in lines
    assert "" in lines and any(line.startswith("#") for line in lines)


def test_workflow_template_shape():
    with open(os.path.join(TEMPLATE, "tarnwick.yaml"), encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    assert lines[0].startswith("name: ")
    assert "env:" not in lines  # no top-level block
    assert sum(1 for line in lines if line.strip() == "env:") == 1
    text = "\n".join(lines)
    assert "setup-python" in text and "pip install -r requirements.txt" in text
    assert "orvane build" in text


def test_launcher_metadata_lines():
    with open(os.path.join(TEMPLATE, "launcher.py"), encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    assert 'app_name = "tarnwick"' in lines
    version_lines = [line for line in lines if line.startswith("version = ")]
    assert version_lines == ['version = "1.0.0"']
    parts = ast.literal_eval(version_lines[0].split("=", 1)[1].strip()).split(".")
    assert len(parts) <= 4 and all(0 <= int(p) < 65536 for p in parts)


def _png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos = 8
    size = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        pos += 12 + length
    assert kind == b"IEND"
    return size


@pytest.mark.parametrize("name,size", [("logo.png", (64, 64)), ("splash.png", (320, 180))])
def test_png_images(name, size):
    with open(os.path.join(TEMPLATE, name), "rb") as fh:
        assert _png_size(fh.read()) == size


def test_icon_containers():
    with open(os.path.join(TEMPLATE, "logo.ico"), "rb") as fh:
        ico = fh.read()
    reserved, kind, count = struct.unpack("<HHH", ico[:6])
    assert (reserved, kind, count) == (0, 1, 1)
    width, height, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", ico[6:22])
    assert _png_size(ico[offset:offset + length]) == (width, height)

    with open(os.path.join(TEMPLATE, "logo.icns"), "rb") as fh:
        icns = fh.read()
    assert icns[:4] == b"icns" and struct.unpack(">I", icns[4:8])[0] == len(icns)
    kind, length = icns[8:12], struct.unpack(">I", icns[12:16])[0]
    assert kind == b"ic07" and 16 + length - 8 == len(icns)
    assert _png_size(icns[16:]) == (128, 128)


# -- app skeletons ------------------------------------------------------

@pytest.mark.parametrize("folder,files", [
    ("extends", ["__init__.py", "apps.py", "models.py", "views.py", "admin.py", "urls.py",
                 "migrations/__init__.py"]),
    ("newapi", ["__init__.py", "apps.py", "filter.py", "models.py", "serializers.py", "urls.py",
                "views.py"]),
])
def test_skeletons_are_valid_python(folder, files):
    for rel in files:
        with open(os.path.join(PACKAGE, "cmd", folder, rel), encoding="utf-8") as fh:
            ast.parse(fh.read(), rel)


@pytest.mark.parametrize("rel,needle", [
    ("filter.py", "from orvane.server.core import models, serializers, filter\n"),
    ("serializers.py", "from orvane.server.core import models\n"),
    ("urls.py", "from orvane.server.function import example\n"),
    ("urls.py", "router.register(r'example', views.ExampleViewSet)"),
    ("views.py", "from orvane.server.core import models, serializers, filter\n"),
    ("views.py", "class ExampleViewSet("),
    ("models.py", "class Example("),
    ("serializers.py", "class ExampleSerializer("),
    ("filter.py", "class ExampleFilter("),
])
def test_rest_skeleton_lines(rel, needle):
    with open(os.path.join(PACKAGE, "cmd", "newapi", rel), encoding="utf-8") as fh:
        assert needle in fh.read()


def test_front_end_folder():
    for rel in ["index.html", "static/app.js", "static/app.css", ".vscode/settings.json",
                "static/.quasar/state.json"]:
        assert os.path.isfile(os.path.join(PACKAGE, "templates", rel)), rel


# -- discovered_apps ----------------------------------------------------

def _make_app(folder, project, app, with_apps_py=True):
    path = folder / project / app
    path.mkdir(parents=True)
    (path / "__init__.py").write_text("")
    if with_apps_py:
        (path / "apps.py").write_text(textwrap.dedent(f"""\
            from django.apps import AppConfig


            class Config(AppConfig):
                name = "{project}.{app}"
            """))


@pytest.mark.parametrize("setup_ini,project", [
    ("[project]\nname = harbor\n", "harbor"),
    (None, "tarnwick"),
])
def test_discovered_apps(tmp_path, setup_ini, project):
    if setup_ini:
        (tmp_path / "setup.ini").write_text(setup_ini)
    for app in ["zeta", "alpha", "stock"]:
        _make_app(tmp_path, project, app)
    _make_app(tmp_path, project, "no_config", with_apps_py=False)
    (tmp_path / project / "loose.py").write_text("")
    result = run_python(f"""
        import sys
        sys.argv = sys.argv[:1]
        from orvane.cmd.file import discovered_apps
        print(discovered_apps.main({str(tmp_path)!r}))
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    expected = [f"{project}.{a}" for a in ["alpha", "stock", "zeta"]]
    assert result.stdout.strip() == repr(expected)
    assert json.loads((tmp_path / "apps.json").read_text(encoding="utf-8")) == expected


# -- Django settings, models and migrations -----------------------------

DJANGO_CHILD = """
    import os, django
    os.environ["DJANGO_SETTINGS_MODULE"] = "orvane.server.server.settings"
    django.setup()
    from django.conf import settings
    from django.core.management import call_command
    call_command("migrate", verbosity=0)
    from orvane.server.core.models import JobList
    JobList.objects.create(job_id="job-1", module_name="tarnwick.task", func_name="example_job",
                           trigger="interval", configuration='{"seconds": 5}')
    job = JobList.objects.get(job_id="job-1")
    assert job.type is False and job.description == ""
    print(settings.DATABASES["default"]["NAME"])
    print(",".join(settings.INSTALLED_APPS))
"""


@pytest.mark.parametrize("explicit_db", [True, False])
def test_django_migrate_and_joblist(tmp_path, explicit_db):
    _make_app(tmp_path, "tarnwick", "stock")
    (tmp_path / "apps.json").write_text('["tarnwick.stock"]')
    db = tmp_path / "elsewhere" / "job.sqlite3" if explicit_db else tmp_path / "dbs" / "db.sqlite3"
    env = {"ORVANE_DB_PATH": str(db)} if explicit_db else {}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), os.environ["PYTHONPATH"]])
    if not explicit_db:
        env["ORVANE_DB_PATH"] = ""
    result = run_python(DJANGO_CHILD, cwd=tmp_path, env_extra=env)
    assert result.returncode == 0, result.stderr
    db_name, apps = result.stdout.splitlines()
    assert os.path.samefile(db_name, db)
    assert apps.split(",") == ["django.contrib.auth", "django.contrib.contenttypes",
                               "orvane.server.core", "tarnwick.stock"]
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT job_id, func_name, type FROM core_joblist").fetchall()
    assert rows == [("job-1", "example_job", 0)]


def test_migration_matches_model(tmp_path):
    result = run_python("""
        import os, django
        os.environ["DJANGO_SETTINGS_MODULE"] = "orvane.server.server.settings"
        django.setup()
        from django.core.management import call_command
        call_command("makemigrations", "core", "--check", "--dry-run", verbosity=0)
        """, cwd=tmp_path, env_extra={"ORVANE_DB_PATH": str(tmp_path / "db.sqlite3")})
    assert result.returncode == 0, result.stdout + result.stderr


def test_signals_and_pkgcheck(tmp_path):
    from orvane.server.server import pkgcheck

    assert pkgcheck.pkg_check("requests") is True
    assert pkgcheck.pkg_check("no-such-distribution-xyz") is False
    assert pkgcheck.cwd_check(str(tmp_path)) is False
    (tmp_path / "setup.ini").write_text("[project]\nname = tarnwick\n")
    assert pkgcheck.cwd_check(str(tmp_path)) is True
    assert isinstance(pkgcheck.ignore_pkg, list) and isinstance(pkgcheck.ignore_cwd, list)

    result = run_python("""
        from orvane.server.core.signal import orvane_signals, orvane_data_signals
        got = []
        orvane_signals.connect(lambda sender, **kw: got.append(kw["message"]), weak=False)
        orvane_signals.send(sender=None, message="hi")
        print(got, orvane_data_signals is not orvane_signals)
        """, cwd=tmp_path)
    assert result.stdout.strip() == "['hi'] True", result.stderr


# -- orvane_token -------------------------------------------------------

@pytest.mark.parametrize("env_value,expected", [("ck-123", "ck-123"), (None, "dev-community-key")])
def test_encrypt_info(monkeypatch, env_value, expected):
    if env_value is None:
        monkeypatch.delenv("ORVANE_COMMUNITY_KEY", raising=False)
    else:
        monkeypatch.setenv("ORVANE_COMMUNITY_KEY", env_value)
    info = orvane_token.encrypt_info()
    assert isinstance(info, tuple) and info[0] == expected


# -- the launcher -------------------------------------------------------

FAKE_UPDATE = {
    "updating": "return True",
    "current": "return False",
    "broken": "raise RuntimeError('server gone')",
}


@pytest.mark.parametrize("client", ["missing", "updating", "current", "broken"])
def test_launcher(tmp_path, client):
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(os.path.join(TEMPLATE, "launcher.py"), app / "launcher.py")
    # sys.executable decides where launcher.log goes; give it its own folder.
    python = app / "python"
    python.symlink_to(sys.executable)
    fake = tmp_path / "fake"
    # A package of that name first on the path hides the real library, so
    # "missing" means no update client whatever is installed.
    (fake / "orvane_cmd").mkdir(parents=True)
    (fake / "orvane_cmd" / "__init__.py").write_text("")
    if client != "missing":
        (fake / "orvane_cmd" / "auto_update.py").write_text(textwrap.dedent(f"""\
            def check_update(app_name, version, status_label, progress_bar):
                print("check", app_name, version, flush=True)
                status_label.config(text="Checking for updates")
                status_label.update()
                progress_bar["value"] = 50
                progress_bar.update()
                {FAKE_UPDATE[client]}
            """))
    env = {"PYTHONPATH": os.pathsep.join([str(fake), os.environ["PYTHONPATH"]])}
    result = subprocess.run([str(python), "launcher.py"], cwd=app, capture_output=True,
                            text=True, timeout=60,
                            env={k: v for k, v in {**os.environ, **env}.items() if k != "DISPLAY"})
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    started = "[launcher] tarnwick 1.0.0 started"
    if client != "missing":
        assert out[:3] == ["check tarnwick 1.0.0", "[splash] status: Checking for updates",
                           "[splash] progress: 50"]
    if client == "updating":
        assert started not in out
        assert not (app / "launcher.log").exists()
    else:
        assert out[-1] == started
        assert (app / "launcher.log").read_text(encoding="utf-8") == started + "\n"
    if client == "missing":
        assert "update client unavailable" in out[0]
    if client == "broken":
        assert any("update check failed" in line for line in out)
