"""The release road, end to end: scaffold a workspace, build it, publish it, change it,
build and publish again, then let the first build update itself to the second.

    python tools/road.py [--workdir DIR] [--fake-compiler] [--screenshot PNG]

With --fake-compiler a small stand-in compiler makes the output folder in seconds (what CI
runs); without it the real Nuitka compiler builds both versions (the README's main job).
The update server stand-in runs on 127.0.0.1:8000, the library's shipped base URL.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.request

APP = "tarnwick"
KEY = "road-community-key"
CODE = "road-upload-code"
PORT = 8000
DATA_OLD = "assets/old.txt"
DATA_NEW = "assets/new.txt"

# A compiler stand-in for the road: it turns the entry script into an executable
# that behaves like a standalone build's (its own path is sys.executable, so the
# update client finds the application folder) and packs the data files. A large
# library file, derived from the entry script, changes in only a few blocks
# between versions, so the update exercises block patches.
FAKE_COMPILER = textwrap.dedent('''\
    import hashlib, os, shutil, stat, sys

    def main(argv):
        entry = argv[0]
        app = entry[:-3]
        dist = os.path.join("build", app + ".dist")
        if os.path.isdir(dist):
            shutil.rmtree(dist)
        os.makedirs(dist)
        print("Nuitka: building " + app + " (road stand-in)", flush=True)
        with open(entry, encoding="utf-8") as fh:
            code = fh.read()
        exe = os.path.join(dist, app + ".bin")
        with open(exe, "w", encoding="utf-8") as fh:
            fh.write("#!" + sys.executable + "\\n")
            fh.write("import os, sys\\n")
            fh.write("sys.executable = os.path.abspath(__file__)\\n")
            fh.write(code)
        os.chmod(exe, 0o755)
        for arg in argv:
            if arg.startswith("--include-data-file="):
                src, dst = arg.split("=", 1)[1].split("=", 1)
                target = os.path.join(dist, dst)
                os.makedirs(os.path.dirname(target) or dist, exist_ok=True)
                shutil.copyfile(src, target)
        # 12 MiB of library: fixed content except two 1 MiB blocks that follow
        # the entry script, so a new version changes exactly those two blocks.
        seed = hashlib.sha256(code.encode()).digest()
        block = 1 << 20
        with open(os.path.join(dist, "libroad.so"), "wb") as fh:
            for i in range(12):
                fill = seed if i in (3, 9) else hashlib.sha256(b"fixed%d" % i).digest()
                fh.write(fill * (block // len(fill)))
        print("Nuitka: done", flush=True)
        return 0

    sys.exit(main(sys.argv[1:]))
''')


def say(text):
    print("[road] " + text, flush=True)


class Stages:
    def __init__(self):
        self.times = []

    def run(self, name, fn, *args):
        say("=== " + name)
        start = time.time()
        result = fn(*args)
        self.times.append((name, time.time() - start))
        return result


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


# The build sets PYTHONPATH for its compiler; the road's other children (the
# server, the installed application) run with the environment the road began with.
START_ENV = dict(os.environ)


def start_server(root):
    if not port_free(PORT):
        raise SystemExit("[road] port %d is busy: the update server needs it" % PORT)
    proc = subprocess.Popen([sys.executable, "-m", "orvane_update_server", "--root", root,
                             "--port", str(PORT), "--code", CODE], env=START_ENV)
    for _ in range(100):
        if not port_free(PORT):
            return proc
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("[road] the update server did not start")


def server_json(path, data=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path),
                                 data=None if data is None else json.dumps(data).encode(),
                                 method="GET" if data is None else "POST")
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read() or b"null")


def scaffold(ws):
    from orvane_cmd.init import create_file
    from orvane_cmd.project import project
    from orvane_cmd.createapp import new_app

    os.makedirs(ws)
    os.chdir(ws)
    if not create_file(""):
        raise SystemExit("[road] create_file failed")
    argv = sys.argv
    try:
        sys.argv = ["orvane", "project", "demo"]
        project("")
        sys.argv = ["orvane", "app", "stock"]
        new_app("")
    finally:
        sys.argv = argv
    os.makedirs("assets", exist_ok=True)
    with open(DATA_OLD, "w", encoding="utf-8") as fh:
        fh.write("data of the first version\n")
    with open(DATA_NEW, "w", encoding="utf-8") as fh:
        fh.write("data added in the second version\n")
    set_data_file(DATA_OLD)


def set_data_file(rel):
    with open("builder.toml", "w", encoding="utf-8") as fh:
        fh.write("[build]\ninclude_data_files = [%s]\n" % json.dumps(rel + "=" + rel))


def install_fake_compiler(ws):
    os.makedirs(os.path.join(ws, "nuitka"), exist_ok=True)
    with open(os.path.join(ws, "nuitka", "__init__.py"), "w", encoding="utf-8"):
        pass
    with open(os.path.join(ws, "nuitka", "__main__.py"), "w", encoding="utf-8") as fh:
        fh.write(FAKE_COMPILER)


def build():
    from orvane_cmd.build import build as run_build
    run_build()


def publish():
    from orvane_cmd.publish import publish as run_publish
    if not run_publish("linux", CODE):
        raise SystemExit("[road] publish failed")


def change_workspace():
    with open("launcher.py", encoding="utf-8") as fh:
        text = fh.read()
    text = text.replace('version = "1.0.0"', 'version = "1.0.1"', 1)
    with open("launcher.py", "w", encoding="utf-8") as fh:
        fh.write(text)
    with open(os.path.join(APP, "server.py"), "a", encoding="utf-8") as fh:
        fh.write("\n\ndef road_version():\n    return \"1.0.1\"\n")
    set_data_file(DATA_NEW)
    say("launcher.py version 1.0.1, tarnwick/server.py changed, %s replaced by %s"
        % (DATA_OLD, DATA_NEW))


def tree_digest(folder, skip=()):
    out = {}
    for base, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            if rel in skip:
                continue
            with open(path, "rb") as fh:
                out[rel] = hashlib.sha256(fh.read()).hexdigest()
    return out


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(b, f)) for b, _d, fs in os.walk(folder) for f in fs)


def planned_download(old_manifest, new_manifest, new_folder):
    """The bytes the update client plans to fetch: changed blocks of block
    entries at their block size, changed whole files at their size."""
    with open(old_manifest, encoding="utf-8") as fh:
        old = json.load(fh)["files"]
    with open(new_manifest, encoding="utf-8") as fh:
        new = json.load(fh)["files"]
    total = 0
    for rel, entry in new.items():
        if old.get(rel) == entry:
            continue
        if isinstance(entry, dict):
            before = old.get(rel)
            before = before.get("blocks", []) if isinstance(before, dict) else []
            changed = sum(1 for i, h in enumerate(entry["blocks"])
                          if i >= len(before) or before[i] != h)
            total += changed * entry["block_size"]
        else:
            total += os.path.getsize(os.path.join(new_folder, rel))
    return total


def grab_screen(display, path, stop, planned):
    """Saves a picture of the splash window once a quarter of the planned
    download has gone out, cropped to the window."""
    try:
        from PIL import ImageGrab
    except ImportError:
        say("no Pillow: no screenshot")
        return
    while not stop.is_set():
        log = server_json("/_log")["entries"]
        # The server logs an answer as it sends it; the next one is then held
        # back by the delay, so the label shows about this share.
        sent = sum(e[4] for e in log if e[0] == "GET" and "-Linux/" in e[1])
        if sent and sent * 4 >= planned:
            time.sleep(0.3)
            shot = ImageGrab.grab(xdisplay=display)
            # The virtual screen's root is black (-br); the window is the rest.
            shot = shot.crop(shot.getbbox() or (0, 0) + shot.size)
            shot.save(path)
            say("screenshot of the update splash (%d of %d planned bytes sent): %s"
                % (sent, planned, path))
            return
        time.sleep(0.1)


def run_update(installed, new_version, screenshot, planned):
    """Runs the installed executable until the new one reports its version;
    returns how many block patches fell back to a whole download."""
    exe = os.path.join(installed, APP + ".bin")
    env = dict(START_ENV)
    display_proc = None
    stop = threading.Event()
    grabber = None
    if screenshot and shutil.which("Xvfb"):
        display = ":%d" % (90 + os.getpid() % 500)
        display_proc = subprocess.Popen(["Xvfb", display, "-br", "-screen", "0", "800x600x24"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        env["DISPLAY"] = display
        # Slow every answer down a little so that the splash can be seen working.
        server_json("/_faults", {"delay": 0.8})
        grabber = threading.Thread(target=grab_screen, args=(display, screenshot, stop, planned))
        grabber.start()
    else:
        env.pop("DISPLAY", None)
    try:
        say("starting the installed executable: " + exe)
        first = subprocess.run([exe], cwd=installed, env=env, capture_output=True, text=True,
                               timeout=600)
        sys.stdout.write(textwrap.indent(first.stdout, "    | "))
        if first.returncode != 0:
            sys.stdout.write(first.stderr)
            raise SystemExit("[road] the first executable failed")
        started = "[launcher] %s %s started" % (APP, new_version)
        log = os.path.join(installed, "launcher.log")
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8") as fh:
                    if started in fh.read().splitlines():
                        say("the new executable reports: " + started)
                        return sum("block verify mismatch" in line
                                   for line in first.stdout.splitlines())
            time.sleep(0.2)
        crash = os.path.join(installed, "update_crash.log")
        if os.path.exists(crash):
            with open(crash, encoding="utf-8") as fh:
                sys.stdout.write(fh.read())
        raise SystemExit("[road] the updated application did not start")
    finally:
        stop.set()
        if grabber:
            grabber.join()
        if display_proc:
            display_proc.send_signal(signal.SIGTERM)
            display_proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", help="folder for the road (default: a new temporary one)")
    parser.add_argument("--fake-compiler", action="store_true",
                        help="use the quick compiler stand-in instead of Nuitka")
    parser.add_argument("--screenshot", help="save a picture of the update splash (needs Xvfb)")
    args = parser.parse_args()

    workdir = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="orvane_road_"))
    if args.screenshot:
        # The road works inside the workspace; a relative path means the caller's folder.
        args.screenshot = os.path.abspath(args.screenshot)
    os.makedirs(workdir, exist_ok=True)
    ws = os.path.join(workdir, "workspace")
    if os.path.exists(ws):
        shutil.rmtree(ws)
    installed = os.path.join(workdir, "installed")
    if os.path.exists(installed):
        shutil.rmtree(installed)
    os.environ["ORVANE_COMMUNITY_KEY"] = KEY
    for name in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "APP_NAME",
                 "BASE_VERSION"):
        os.environ.pop(name, None)
    say("working in " + workdir + (" with the compiler stand-in" if args.fake_compiler
                                   else " with the Nuitka compiler"))
    stages = Stages()
    server = None
    try:
        stages.run("workspace, project and app", scaffold, ws)
        if args.fake_compiler:
            install_fake_compiler(ws)
        stages.run("build 1.0.0", build)
        first = os.path.join(ws, "build", "%s-1.0.0-Linux" % APP)
        shutil.copytree(first, installed, symlinks=True)
        say("installed build 1.0.0 into " + installed)
        server_root = os.path.join(workdir, "server")
        if os.path.exists(server_root):
            # A server that remembers an earlier road would skip or mix uploads.
            shutil.rmtree(server_root)
        server = start_server(server_root)
        stages.run("publish 1.0.0", publish)
        stages.run("change the workspace", change_workspace)
        stages.run("build 1.0.1", build)
        stages.run("publish 1.0.1", publish)
        server_json("/_log/reset", {})
        second = os.path.join(ws, "build", "%s-1.0.1-Linux" % APP)
        manifest_name = "manifest-linux-%s.json" % ("arm64" if os.uname().machine in (
            "arm64", "aarch64") else "x64")
        planned = planned_download(os.path.join(installed, manifest_name),
                                   os.path.join(second, manifest_name), second)
        fallbacks = stages.run("update 1.0.0 -> 1.0.1", run_update, installed, "1.0.1",
                               args.screenshot, planned)

        spared = {"launcher.log", "update_crash.log"}
        want = tree_digest(second)
        got = tree_digest(installed, skip=spared)
        if want != got:
            missing = sorted(set(want) - set(got))
            extra = sorted(set(got) - set(want))
            differ = sorted(k for k in set(want) & set(got) if want[k] != got[k])
            raise SystemExit("[road] installation differs from build 1.0.1: missing %s, extra %s,"
                             " different %s" % (missing, extra, differ))
        say("the installation equals build 1.0.1 (%d files)" % len(want))

        log = server_json("/_log")["entries"]
        files = [e for e in log if e[0] == "GET" and "-Linux/" in e[1]]
        moved = sum(e[4] for e in files)
        manifest = sum(e[4] for e in log if e[0] == "GET" and "manifest-" in e[1])
        size = folder_size(second)
        say("=== summary")
        for name, seconds in stages.times:
            say("  %-28s %8.1f s" % (name, seconds))
        say("  update: %d file requests, %d bytes of files + %d bytes of manifest,"
            " installation %d bytes (%.1f%% moved)"
            % (len(files), moved, manifest, size, 100.0 * (moved + manifest) / max(size, 1)))
        say("  update planned %d bytes of changed blocks and files; block patches that fell"
            " back to a whole download: %d" % (planned, fallbacks))
        return 0
    finally:
        if server:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
