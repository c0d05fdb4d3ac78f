"""Shared fixtures of the scaffolding tests: a swappable framework package,
command-line words, child interpreters and console text without colour codes."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import STANDINS

FRAMEWORK = os.path.join(STANDINS, "orvane")
TEMPLATE = os.path.join(FRAMEWORK, "cmd", "file")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
BANNER_LINE = re.compile(r"^  [$ ]+$")


def plain(text):
    return ANSI.sub("", text)


def lines(capsys):
    return plain(capsys.readouterr().out).splitlines()


def run_python(code, cwd, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=120, **kwargs)


def tree(root):
    """Relative path -> file bytes (None for folders), hidden entries included."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = None
        for f in files:
            if os.path.islink(os.path.join(base, f)) and not os.path.exists(os.path.join(base, f)):
                out[os.path.relpath(os.path.join(base, f), root)] = "dangling link"
                continue
            with open(os.path.join(base, f), "rb") as fh:
                out[os.path.relpath(os.path.join(base, f), root)] = fh.read()
    return out


@pytest.fixture
def argv(monkeypatch):
    """Sets sys.argv to the given words (the front end's command line)."""
    def set_words(*words):
        monkeypatch.setattr(sys, "argv", list(words))
        return sys.argv
    return set_words


@pytest.fixture
def framework(monkeypatch, tmp_path):
    """Puts a copy of the framework package first on sys.path.

    `framework(drop=[...], files={...})` removes paths of the copy and writes
    others (text, or None to delete); returns the copy's folder. Every
    `orvane` module imported meanwhile is dropped again afterwards.
    """
    saved = {k: v for k, v in sys.modules.items() if k == "orvane" or k.startswith("orvane.")}

    def make(drop=(), files=None):
        root = tmp_path / "framework_copy"
        pkg = root / "orvane"
        shutil.copytree(FRAMEWORK, pkg, ignore=shutil.ignore_patterns("__pycache__"))
        for rel in drop:
            target = pkg / rel
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            else:
                target.unlink()
        for rel, text in (files or {}).items():
            target = pkg / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                target.write_bytes(text)
            else:
                target.write_text(text, encoding="utf-8", newline="")
        for k in list(sys.modules):
            if k == "orvane" or k.startswith("orvane."):
                del sys.modules[k]
        monkeypatch.syspath_prepend(str(root))
        return pkg

    yield make
    for k in list(sys.modules):
        if k == "orvane" or k.startswith("orvane."):
            del sys.modules[k]
    sys.modules.update(saved)


@pytest.fixture
def no_framework(monkeypatch):
    """Makes `import orvane` (and its modules) fail as for a framework that is not installed."""
    for name in [k for k in sys.modules if k.startswith("orvane.")] + ["orvane"]:
        monkeypatch.setitem(sys.modules, name, None)
