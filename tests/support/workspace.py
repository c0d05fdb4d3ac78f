"""A build workspace laid down from the framework template, and a fake compiler for it."""

import json
import os
import shutil
import sys
import textwrap
import types
import uuid

import pytest

from support import STANDINS

TEMPLATE = os.path.join(STANDINS, "orvane", "cmd", "file")

# The compiler stand-in. It runs as `python -m nuitka ARGS` from the workspace
# (the build puts the workspace on PYTHONPATH) and is steered by
# fake_nuitka.json there: exit status, extra files, node_modules folders.
FAKE_COMPILER = textwrap.dedent('''\
    import json, os, shutil, sys

    def main(argv):
        with open("fake_nuitka.json", encoding="utf-8") as fh:
            plan = json.load(fh)
        with open("nuitka_args.json", "w", encoding="utf-8") as fh:
            json.dump({"argv": argv, "env": {k: os.environ.get(k) for k in (
                "DJANGO_SETTINGS_MODULE", "RUN_MAIN", "PYTHONPATH", "PYTHONIOENCODING")}}, fh)
        out = sys.stdout
        out.write("Nuitka-Options: compiling " + argv[0] + "\\n")
        out.write("NUITKA_CACHE and Nuitka and nuitka\\n")
        out.flush()
        sys.stderr.write("Nuitka: warning on stderr\\n")
        sys.stderr.flush()
        out.buffer.write(b"bad bytes \\xff\\xfe end\\r\\n")
        out.buffer.flush()
        if plan.get("exit", 0) < 0:
            os.kill(os.getpid(), -plan["exit"])
        if plan.get("exit", 0):
            return plan["exit"]
        app = argv[0][:-3]
        dist = os.path.join("build", app + ".dist")
        os.makedirs(dist, exist_ok=True)
        with open(os.path.join(dist, app + ".bin"), "wb") as fh:
            fh.write(b"\\x7fELF fake executable")
        for arg in argv:
            if arg.startswith("--include-data-file="):
                src, dst = arg.split("=", 1)[1].split("=", 1)
                os.makedirs(os.path.dirname(os.path.join(dist, dst)) or dist, exist_ok=True)
                shutil.copyfile(src, os.path.join(dist, dst))
        for rel, text in plan.get("files", {}).items():
            path = os.path.join(dist, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(text)
        print("Nuitka: done")
        return 0

    sys.exit(main(sys.argv[1:]))
''')

# What the fake compiler puts into every output folder besides the data files:
# node_modules at two depths (one nested in another), ignored and kept files.
DEFAULT_FILES = {
    "web/node_modules/pkg/index.js": "x",
    "a/b/node_modules/inner/node_modules/deep.js": "y",
    "docs/node_modules": "a file, not a folder",
    "logs/run.log": "log",
    "lib/cache.pyc": "pyc",
    "données/é.txt": "accent",
}


def lay_down(root, app_name=None, version=None, fake_compiler=True):
    """Copy the template into `root` as the workspace scaffolding would, and
    optionally rewrite the launcher's name and version lines."""
    shutil.copytree(TEMPLATE, root, dirs_exist_ok=True)
    shutil.copy2(os.path.join(TEMPLATE, "task.py"), os.path.join(root, "tarnwick", "task.py"))
    launcher = os.path.join(root, "launcher.py")
    with open(launcher, encoding="utf-8") as fh:
        text = fh.read()
    if app_name is not None:
        text = text.replace('app_name = "tarnwick"', f'app_name = "{app_name}"', 1)
    if version is not None:
        text = text.replace('version = "1.0.0"', f'version = "{version}"', 1)
    with open(launcher, "w", encoding="utf-8") as fh:
        fh.write(text)
    if fake_compiler:
        os.makedirs(os.path.join(root, "nuitka"), exist_ok=True)
        with open(os.path.join(root, "nuitka", "__init__.py"), "w", encoding="utf-8") as fh:
            fh.write("")
        with open(os.path.join(root, "nuitka", "__main__.py"), "w", encoding="utf-8") as fh:
            fh.write(FAKE_COMPILER)
        plan_compiler(root)
    return root


def plan_compiler(root, exit=0, files=None):
    with open(os.path.join(root, "fake_nuitka.json"), "w", encoding="utf-8") as fh:
        json.dump({"exit": exit, "files": DEFAULT_FILES if files is None else files}, fh)


def compiler_call(root):
    with open(os.path.join(root, "nuitka_args.json"), encoding="utf-8") as fh:
        return json.load(fh)


BUILD_ENV = ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "COMMUNITY_KEY", "APP_NAME",
             "BASE_VERSION")
SET_BY_BUILD = ("DJANGO_SETTINGS_MODULE", "RUN_MAIN", "PYTHONPATH", "PYTHONIOENCODING")


def unique_app_name():
    # The build kills every process whose name starts with the application's;
    # a name no other process on the machine carries keeps that harmless.
    return "tw" + uuid.uuid4().hex[:10]


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """A fresh workspace (root, app name, version) as the working directory,
    with the process-wide effects of a build (environment, sys.path,
    sys.argv, the imported app discovery module) undone afterwards."""
    root = str(tmp_path / "ws")
    app = unique_app_name()
    lay_down(root, app_name=app)
    for name in BUILD_ENV:
        monkeypatch.delenv(name, raising=False)
    for name in SET_BY_BUILD:
        monkeypatch.setenv(name, os.environ.get(name, ""))
    monkeypatch.setenv("ORVANE_COMMUNITY_KEY", "key-from-token")
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "argv", list(sys.argv))
    monkeypatch.delitem(sys.modules, "discovered_apps", raising=False)
    monkeypatch.chdir(root)
    yield types.SimpleNamespace(root=root, app=app, version="1.0.0")
    sys.modules.pop("discovered_apps", None)
