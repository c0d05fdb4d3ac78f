"""One build of a template workspace with the real compiler (opt-in: ORVANE_REAL_BUILD=1)."""

import hashlib
import json
import os
import shutil
import subprocess

import pytest


pytestmark = pytest.mark.skipif(os.environ.get("ORVANE_REAL_BUILD") != "1",
                                reason="set ORVANE_REAL_BUILD=1 to run the real compiler")


def test_real_compiler_builds_the_template_workspace(workspace, capsys):
    from orvane_cmd import build

    app = workspace.app
    os.remove("fake_nuitka.json")
    shutil.rmtree("nuitka")

    build.build()

    out = capsys.readouterr().out
    os_label, arch, display, _ = build.get_platform()
    folder = os.path.join(workspace.root, "build", f"{app}-1.0.0-{display}")
    exe = os.path.join(folder, app + ".bin")
    assert os.access(exe, os.X_OK)
    assert "[builder] build complete!" in out

    name = f"manifest-{os_label}-{arch}.json"
    with open(os.path.join(folder, name), "rb") as fh:
        manifest_bytes = fh.read()
    with open(os.path.join(workspace.root, "build", name), "rb") as fh:
        assert fh.read() == manifest_bytes
    manifest = json.loads(manifest_bytes)
    assert (manifest["app_name"], manifest["version"]) == (app, "1.0.0")
    with open(exe, "rb") as fh:
        data = fh.read()
    entry = manifest["files"][app + ".bin"]
    digest = hashlib.sha256(data).hexdigest()
    assert entry == digest if len(data) < build.BLOCK_THRESHOLD else entry["sha256"] == digest
    for data_file in ("setup.ini", "splash.png", "apps.json", ".gitignore", "tarnwick/task.py"):
        assert data_file in manifest["files"]
    assert "build.json" not in manifest["files"]
    with open(os.path.join(folder, "build.json"), encoding="utf-8") as fh:
        assert fh.read() == '{\n  "COMMUNITY_KEY": "key-from-token"\n}'

    # The built launcher runs: without an update client reachable it starts normally.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    ran = subprocess.run([exe], cwd=folder, env=env, capture_output=True, text=True, timeout=300)
    assert f"[launcher] {app} 1.0.0 started" in ran.stdout, ran.stdout + ran.stderr
