"""Fixtures for check_update tests: an installed application folder, builds
published on the stand-in update server, recording label/bar objects and a
recording stand-in for starting the update script."""

import os
import subprocess
import tempfile
import time
import types

import pytest

from support import manifest as mh

APP = "demo"
EXE = "demo.bin"
KEY = "ck-demo"
SMALL_THRESHOLD = 64 * 1024
SMALL_BLOCK = 16 * 1024


@pytest.fixture
def mod(monkeypatch):
    import orvane_cmd.auto_update as m
    # Retry waits of the transport go through the module's `sleep`.
    monkeypatch.setattr(m, "test_sleeps", [], raising=False)
    monkeypatch.setattr(m, "sleep", m.test_sleeps.append)
    return m


class Events:
    """Shared record of label and bar calls, in call order."""

    def __init__(self):
        self.calls = []

    def texts(self):
        return [c[1] for c in self.calls if c[0] == "text"]

    def values(self):
        return [c[1] for c in self.calls if c[0] == "value"]


class FakeLabel:
    def __init__(self, events):
        self.events = events

    def config(self, text):
        self.events.calls.append(("text", text))

    def update(self):
        self.events.calls.append(("label.update",))


class FakeBar:
    def __init__(self, events):
        self.events = events

    def __setitem__(self, key, value):
        assert key == "value"
        self.events.calls.append(("value", value))

    def update(self):
        self.events.calls.append(("bar.update",))


class Starter:
    """Stands in for the module's subprocess and time: records the script
    start and the pause after it instead of running bash."""

    def __init__(self, fail=None):
        self.popen_calls = []
        self.sleeps = []
        self.fail = fail
        self.subprocess = types.SimpleNamespace(Popen=self.popen, DEVNULL=subprocess.DEVNULL)
        self.time = types.SimpleNamespace(time=time.time, strftime=time.strftime,
                                          sleep=self.sleeps.append)

    def popen(self, args, **kwargs):
        self.popen_calls.append((args, kwargs))
        if self.fail is not None:
            raise self.fail
        return types.SimpleNamespace(pid=0)


class Scenario:
    """One application on one update server.

    build(name, files) makes a build folder; release(build, version) publishes
    it; install(build, version) lays it down as the installed application
    whose executable (as the module sees sys.executable) is <app_dir>/demo.bin.
    """

    def __init__(self, tmp_path, server, mod, monkeypatch):
        self.tmp_path, self.server, self.mod, self.mp = tmp_path, server, mod, monkeypatch
        self.arch = mod._detect_platform()[1]
        self.manifest_name = mh.manifest_name(self.arch)
        self.app_dir = str(tmp_path / "install" / "demo-1.0-Linux")
        self.exe_path = os.path.join(self.app_dir, EXE)
        self.staging_root = str(tmp_path / "staging-root")
        os.makedirs(self.staging_root)
        monkeypatch.setattr(tempfile, "tempdir", self.staging_root)
        monkeypatch.setattr(mod.sys, "executable", self.exe_path)
        monkeypatch.setattr(mod, "BASE_URL", server.url)
        monkeypatch.setattr(mod, "UPDATE_URL", server.url + "auth/")
        self.events = Events()
        self.label = FakeLabel(self.events)
        self.bar = FakeBar(self.events)
        self.starter = Starter()
        monkeypatch.setattr(mod, "subprocess", self.starter.subprocess)
        monkeypatch.setattr(mod, "time", self.starter.time)
        self.script_calls = []
        real_script = mod._generate_update_script

        def recording_script(*args, **kwargs):
            self.script_calls.append((args, kwargs))
            return real_script(*args, **kwargs)

        monkeypatch.setattr(mod, "_generate_update_script", recording_script)

    def build(self, name, files):
        folder = str(self.tmp_path / "builds" / name)
        os.makedirs(folder)
        mh.write_tree(folder, files)
        return folder

    def manifest(self, build_dir, version, threshold=SMALL_THRESHOLD, block_size=SMALL_BLOCK,
                 skip=()):
        return mh.make_manifest(build_dir, APP, version, self.arch, threshold, block_size, skip)

    def release(self, build_dir, version, key=KEY, manifest=None, **kw):
        manifest = manifest or self.manifest(build_dir, version, **kw)
        mh.publish(self.server, key, build_dir, manifest)
        return manifest

    def install(self, build_dir, version, key=KEY, extra=None, manifest=None, **kw):
        manifest = manifest or self.manifest(build_dir, version, **kw)
        mh.install(self.app_dir, build_dir, manifest, key=key, extra=extra)
        return manifest

    def run(self, version="1.0", label=True, bar=True, app_name=APP):
        self.server.reset_log()
        return self.mod.check_update(app_name, version, self.label if label else None,
                                     self.bar if bar else None)

    def clamp_timeouts(self, seconds):
        """Cap every socket time-out the transport asks for, so a slow answer
        runs past it in a fraction of a second."""
        import urllib.error
        import urllib.parse
        import urllib.request
        real = urllib.request.urlopen

        def urlopen(req, timeout):
            return real(req, timeout=min(timeout, seconds))

        request = types.SimpleNamespace(Request=urllib.request.Request, urlopen=urlopen)
        self.mp.setattr(self.mod, "urllib", types.SimpleNamespace(
            request=request, error=urllib.error, parse=urllib.parse))

    # -- what happened -------------------------------------------------

    def staging_folders(self):
        return [n for n in os.listdir(self.staging_root) if n.startswith("orvane_update_")]

    def handed_over(self):
        """(temp_dir, to_delete, manifest_name, new_exe_path) given to the script writer."""
        (args, kwargs), = self.script_calls
        return args[1], list(args[2]), kwargs["manifest_name"], kwargs["new_exe_path"]

    def staged(self):
        return mh.snapshot(self.handed_over()[0])

    def gets(self):
        return [e for e in self.server.log.entries("GET")]

    def fetched_files(self):
        """Relative paths of version-folder GETs, with their Range headers."""
        prefix = f"/{KEY}/media/update/"
        out = []
        for e in self.gets():
            if e.path.startswith(prefix) and "/" in e.path[len(prefix):]:
                rel = e.path[len(prefix):].split("/", 1)[1]
                out.append((rel, e.headers.get("Range")))
        return out


@pytest.fixture
def scenario(tmp_path, update_server, mod, monkeypatch):
    return Scenario(tmp_path, update_server, mod, monkeypatch)


def lines(capsys):
    return capsys.readouterr().out.splitlines()
