"""Database migration and the administrator account against real Django on SQLite.

Django's setup is once per process, so every step runs in a child interpreter working on
a database file of its own test."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

ADMIN_VARS = ("DJANGO_SETTINGS_MODULE", "RUN_MAIN", "ADMIN_EMAIL", "ADMIN_INITIAL_PASSWORD")
SECRET = "Qx7-horse-battery-staple"
EMAIL = "root@example.test"
TAIL = ", just use it temporarily and change the password for safety"

COMMANDS = {
    "migrate": "from orvane_cmd.migrate import migrate as command",
    "init_admin": "from orvane_cmd.initadmin import init_admin as command",
    "init_password": "from orvane_cmd.initpwd import init_password as command",
}

ORM = """
import json, os, django
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.server.server.settings")
django.setup()
from django.contrib.auth import authenticate, get_user_model
User = get_user_model()
"""


class Site:
    """A workspace folder with its own database file, and child interpreters working on it."""

    def __init__(self, root):
        self.root = root
        self.db = root / "dbs" / "site.sqlite3"

    def run(self, code, **env):
        full = {k: v for k, v in os.environ.items() if k not in ADMIN_VARS}
        full["ORVANE_DB_PATH"] = str(self.db)
        full.update(env)
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=self.root,
                              env=full, capture_output=True, text=True)

    def command(self, name, **env):
        done = self.run(COMMANDS[name] + "\nassert command() is None\n", **env)
        password = env.get("ADMIN_INITIAL_PASSWORD")
        if password:
            assert password not in done.stdout + done.stderr
        return done

    def orm(self, code):
        done = self.run(ORM + textwrap.dedent(code))
        assert done.returncode == 0, done.stderr
        return done.stdout

    def accounts(self):
        return json.loads(self.orm("""
            print(json.dumps([[u.username, u.email, u.is_superuser, u.is_active, u.is_staff]
                              for u in User.objects.order_by("id")]))
        """))

    def login(self, password):
        return self.orm(f"print(authenticate(username='admin', password={password!r}) is not None)"
                        ).strip() == "True"

    def password_is(self, password):
        return self.orm(f"print(User.objects.get(username='admin').check_password({password!r}))"
                        ).strip() == "True"


@pytest.fixture(scope="module")
def migrated_db(tmp_path_factory):
    site = Site(tmp_path_factory.mktemp("template-site"))
    done = site.command("migrate")
    assert done.returncode == 0, done.stderr
    return site.db


@pytest.fixture
def site(tmp_path, migrated_db):
    s = Site(tmp_path)
    s.db.parent.mkdir()
    shutil.copy(migrated_db, s.db)
    return s


def test_migrate_creates_the_tables_and_selects_the_framework_settings(tmp_path):
    site = Site(tmp_path)
    done = site.run(COMMANDS["migrate"] + """
import os
command()
print("ENV", os.environ["DJANGO_SETTINGS_MODULE"], os.environ["RUN_MAIN"])
""")
    assert done.returncode == 0, done.stderr
    assert "Applying auth.0001_initial... OK" in done.stdout
    assert "Applying core.0001_initial... OK" in done.stdout
    assert done.stdout.splitlines()[-1] == "ENV orvane.server.server.settings true"
    with sqlite3.connect(site.db) as con:
        tables = {r[0] for r in con.execute("select name from sqlite_master where type='table'")}
    assert {"auth_user", "django_migrations", "core_joblist"} <= tables

    again = site.command("migrate")
    assert again.returncode == 0, again.stderr
    assert "No migrations to apply." in again.stdout
    assert "Error during migration" not in again.stdout


def test_migrate_reports_an_unusable_database_on_one_line(tmp_path):
    site = Site(tmp_path)
    site.db.mkdir(parents=True)  # a folder where the database file should be
    done = site.command("migrate")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "Error during migration: unable to open database file"


@pytest.mark.parametrize("raised, seen", [
    ("ValueError('bad state')", "Error during migration: bad state"),
    ("KeyboardInterrupt()", "escaped KeyboardInterrupt"),
    ("SystemExit(3)", "escaped SystemExit"),
])
def test_migrate_swallows_only_ordinary_exceptions(tmp_path, raised, seen):
    done = Site(tmp_path).run(f"""
import orvane_cmd.migrate as module
def call_command(name):
    raise {raised}
module.call_command = call_command
try:
    module.migrate()
except BaseException as e:
    print("escaped", type(e).__name__)
""")
    assert done.stdout.splitlines() == [seen]


def test_preset_settings_module_and_run_main_are_kept(tmp_path):
    site = Site(tmp_path)
    (tmp_path / "alt_settings.py").write_text(textwrap.dedent("""
        import os
        from orvane.server.server.settings import *
        DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3",
                                 "NAME": os.environ["ALT_DB"]}}
    """))
    alt = tmp_path / "alt.sqlite3"
    done = site.run("\n".join(COMMANDS.values()).replace(" as command", "") + """
import os
for f in (migrate, init_admin, init_password):
    f()
    print("ENV", os.environ["DJANGO_SETTINGS_MODULE"], os.environ["RUN_MAIN"])
""", DJANGO_SETTINGS_MODULE="alt_settings", RUN_MAIN="kept", ALT_DB=str(alt))
    assert done.returncode == 0, done.stderr
    assert [l for l in done.stdout.splitlines() if l.startswith("ENV")] == [
        "ENV alt_settings kept"] * 3
    assert alt.exists() and not site.db.exists()
    with sqlite3.connect(alt) as con:
        assert con.execute("select username, is_superuser from auth_user").fetchall() == [
            ("admin", 1)]


@pytest.mark.parametrize("name", COMMANDS)
def test_settings_that_cannot_load_reach_the_caller_and_print_nothing(site, name):
    done = site.command(name, DJANGO_SETTINGS_MODULE="no_such_settings_module")
    assert done.returncode != 0
    assert "ModuleNotFoundError: No module named 'no_such_settings_module'" in done.stderr
    assert done.stdout == ""


def test_init_admin_creates_the_account_then_leaves_it_alone(site):
    done = site.command("init_admin", ADMIN_EMAIL=EMAIL, ADMIN_INITIAL_PASSWORD=SECRET)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"Created admin account: admin({EMAIL}), initial password: "
                           f"ADMIN_INITIAL_PASSWORD{TAIL}\n")
    assert site.accounts() == [["admin", EMAIL, True, True, True]]
    assert site.login(SECRET)

    # Even a disabled administrator counts as existing: nothing is reset.
    site.orm("User.objects.filter(username='admin').update(is_active=False)")
    again = site.command("init_admin", ADMIN_EMAIL="other@example.test",
                         ADMIN_INITIAL_PASSWORD="another-secret")
    assert again.returncode == 0, again.stderr
    assert again.stdout == "Admin user already exists, you can use admin to login:\n"
    assert site.accounts() == [["admin", EMAIL, True, False, True]]
    assert site.password_is(SECRET)


def test_init_admin_uses_the_shipped_defaults_when_the_environment_is_silent(site):
    done = site.command("init_admin")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"Created admin account: admin(admin@orvane.local), initial password: "
                           f"ADMIN_INITIAL_PASSWORD{TAIL}\n")
    assert site.login("admin")


def test_init_admin_promotes_a_plain_admin_with_the_configured_email(site):
    site.orm(f"""
u = User.objects.create_user("admin", {EMAIL!r}, "old-password")
u.is_active = False
u.save()
""")
    done = site.command("init_admin", ADMIN_EMAIL=EMAIL, ADMIN_INITIAL_PASSWORD=SECRET)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"Reset admin account: admin({EMAIL}), initial password: "
                           f"ADMIN_INITIAL_PASSWORD{TAIL}\n")
    assert site.accounts() == [["admin", EMAIL, True, True, True]]
    assert site.login(SECRET)
    assert not site.password_is("old-password")


def test_init_admin_cannot_take_over_a_plain_admin_with_another_email(site):
    site.orm('User.objects.create_user("admin", "someone@example.test", "old-password")')
    done = site.command("init_admin", ADMIN_EMAIL=EMAIL, ADMIN_INITIAL_PASSWORD=SECRET)
    assert done.returncode != 0
    assert "IntegrityError: UNIQUE constraint failed: auth_user.username" in done.stderr
    assert done.stdout == ""
    assert site.accounts() == [["admin", "someone@example.test", False, True, False]]
    assert site.password_is("old-password")


@pytest.mark.parametrize("setup", [
    "",
    'User.objects.create_user("admin", "a@example.test", "old-password", is_staff=True)',
    'User.objects.create_superuser("root", "r@example.test", "old-password")',
], ids=["empty", "plain-admin", "other-superuser"])
def test_init_password_needs_a_superuser_named_admin(site, setup):
    site.orm(setup)
    before = site.orm("print(list(User.objects.order_by('id').values_list('password', flat=True)))")
    done = site.command("init_password", ADMIN_INITIAL_PASSWORD=SECRET)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Please init one admin first\n"
    assert site.orm("print(list(User.objects.order_by('id').values_list('password', flat=True)))"
                    ) == before


def test_init_password_restores_only_the_password(site):
    assert site.command("init_admin", ADMIN_EMAIL=EMAIL,
                        ADMIN_INITIAL_PASSWORD=SECRET).returncode == 0
    site.orm("""
u = User.objects.get(username="admin")
u.set_password("changed-by-hand")
u.email = "kept@example.test"
u.is_staff = False
u.save()
""")
    assert not site.login(SECRET)

    done = site.command("init_password", ADMIN_INITIAL_PASSWORD=SECRET)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"Reset admin account: admin, initial password: ADMIN_INITIAL_PASSWORD{TAIL}\n"
    assert site.login(SECRET)
    assert site.accounts() == [["admin", "kept@example.test", True, True, False]]
