"""The publisher against the stand-in update server: batches, skip, refusals, script form."""

import gc
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import warnings

import pytest
from support.manifest import snapshot as tree

import orvane_update_server.server as server_mod

APP, VERSION, KEY = "tarnwick", "1.0.0", "key-7f3a"
MANIFEST = "manifest-linux-x64.json"
FOLDER = f"{APP}-{VERSION}-Linux"


@pytest.fixture
def publish_mod(update_server, monkeypatch):
    import orvane_cmd.publish as mod

    monkeypatch.setattr(mod, "baseurl", lambda: update_server.url)
    return mod


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data if isinstance(data, bytes) else data.encode())


def make_build(root, n_files, app=APP, version=VERSION, key=KEY, os_label="linux",
               display="Linux"):
    """A build/ as the build leaves it: manifest, and an output folder holding
    n_files uploadable files (build.json and the manifest copy included) plus
    media folders that must stay home."""
    build = os.path.join(root, "build")
    out = os.path.join(build, f"{app}-{version}-{display}")
    manifest = json.dumps({"app_name": app, "version": version, "os": os_label,
                           "arch": "x64", "files": {}}, indent=2).encode()
    write(os.path.join(build, f"manifest-{os_label}-x64.json"), manifest)
    write(os.path.join(out, f"manifest-{os_label}-x64.json"), manifest)
    write(os.path.join(out, "build.json"), json.dumps({"COMMUNITY_KEY": key}))
    for i in range(n_files - 2):
        sub = ("", "lib", "lib/deep", "data")[i % 4]
        write(os.path.join(out, sub, f"f{i:03d}.bin"), bytes([i % 256]) * (i * 37 % 3000))
    write(os.path.join(out, "media", "upload.png"), b"user media")
    write(os.path.join(out, "lib", "media", "nested.txt"), b"also left out")
    return out


@pytest.fixture
def uploads(monkeypatch):
    """What each upload request carried, as the server parsed it; hooks run
    once the server has read a request and before it answers."""
    seen, hooks = [], []
    real = server_mod.parse_multipart

    def recording(content_type, body):
        fields, files = real(content_type, body)
        seen.append((dict(fields), [(n, f) for n, f, _ in files]))
        if hooks:
            hooks.pop(0)()
        return fields, files

    monkeypatch.setattr(server_mod, "parse_multipart", recording)
    recording.seen, recording.hooks = seen, hooks
    return recording


@pytest.fixture
def no_unclosed_files():
    """Fails the test when a file object was dropped without being closed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        yield
        gc.collect()
    leaks = [w for w in caught if issubclass(w.category, ResourceWarning)]
    assert not leaks, [str(w.message) for w in leaks]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_round_trip_in_three_batches(tmp_path, monkeypatch, capsys, publish_mod, update_server,
                                     uploads, no_unclosed_files):
    monkeypatch.chdir(tmp_path)
    out = make_build(str(tmp_path), 249)

    assert publish_mod.publish("linux", "") is True

    url = update_server.url.rstrip("/") + f"/auth/{KEY}/"
    assert lines(capsys) == [
        f"[publisher] local manifest: app_name={APP}, version={VERSION}, os=linux, arch=x64",
        f"[publisher] output folder: {out}",
        f"[publisher] checking server version: GET {url}",
        "[publisher] server returned 404, treating as no existing version, will upload",
        f"[publisher] update URL: {url}",
        "[publisher] uploading 250 files...",
        "[publisher] batch 1/3 ok (100 files)",
        "[publisher] batch 2/3 ok (100 files)",
        "[publisher] batch 3/3 ok (50 files)",
        "[publisher] upload success",
    ]
    area = update_server.update_dir(KEY)
    expected = {k: v for k, v in tree(out).items() if "media" not in k.split("/")}
    assert len(expected) == 249
    assert tree(os.path.join(area, FOLDER)) == expected
    assert sorted(os.listdir(area)) == sorted([MANIFEST, FOLDER])
    assert tree(area)[MANIFEST] == tree(os.path.join(tmp_path, "build"))[MANIFEST]

    # The manifest leads the first request; every other part is named and
    # file-named by its path in the output folder, and each path goes once.
    assert [len(files) for _, files in uploads.seen] == [100, 100, 50]
    assert uploads.seen[0][1][0] == ("manifest", MANIFEST)
    rest = [part for _, files in uploads.seen for part in files][1:]
    assert all(name == filename for name, filename in rest)
    assert sorted(name for name, _ in rest) == sorted(expected)
    assert [e.status for e in update_server.log] == [404, 200, 200, 200]
    assert update_server.log[0].headers.get("Content-Length") in (None, "0")


@pytest.mark.parametrize("code, server_code, sent, ok", [
    ("", "", {}, True),
    (None, "", {}, True),
    ("s3cret", "s3cret", {"code": "s3cret"}, True),
    ("", "s3cret", {}, False),
])
def test_code_field_only_when_not_empty(tmp_path, monkeypatch, capsys, update_server_factory,
                                        uploads, code, server_code, sent, ok):
    import orvane_cmd.publish as mod

    server = update_server_factory(code=server_code)
    monkeypatch.setattr(mod, "baseurl", lambda: server.url)
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 120)

    assert mod.publish("linux", code) is ok
    out = lines(capsys)
    if ok:
        assert [fields for fields, _ in uploads.seen] == [sent, sent]
        assert out[-1] == "[publisher] upload success"
    else:
        assert [fields for fields, _ in uploads.seen] == [sent]
        assert out[-1] == ('[publisher] batch 1/2 failed, HTTP 403: '
                           '{"error": "wrong or missing code"}')


@pytest.mark.parametrize("second_build", [
    {},  # the very same build again
    {"os_label": "windows", "display": "Windows"},  # same version from another platform
])
def test_already_published_skips_upload(tmp_path, monkeypatch, capsys, publish_mod,
                                        update_server, second_build):
    first = tmp_path / "first"
    first.mkdir()
    monkeypatch.chdir(first)
    make_build(str(first), 5)
    assert publish_mod.publish("linux", "") is True

    second = tmp_path / "second"
    second.mkdir()
    monkeypatch.chdir(second)
    make_build(str(second), 5, **second_build)
    update_server.reset_log()
    capsys.readouterr()

    assert publish_mod.publish(second_build.get("os_label", "linux"), "") is True
    out = lines(capsys)
    assert out[-2:] == [f"[publisher] server: app_name={APP}, version={VERSION}",
                        "[publisher] server already has this version, skipping upload"]
    assert [e.method for e in update_server.log] == ["GET"]


def test_newer_version_is_uploaded_over_an_older_one(tmp_path, monkeypatch, capsys, publish_mod,
                                                     update_server):
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3, version="0.9.0")
    assert publish_mod.publish("linux", "") is True
    make_build(str(tmp_path), 3)
    capsys.readouterr()
    assert publish_mod.publish("linux", "") is True
    out = lines(capsys)
    assert f"[publisher] server: app_name={APP}, version=0.9.0" in out
    assert out[-1] == "[publisher] upload success"
    assert update_server.published(KEY)["version"] == VERSION


def _parse_error(text):
    try:
        json.loads(text)
    except json.JSONDecodeError as exc:
        return str(exc)


def _decode_error(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        return str(exc)


# Each case: how to spoil a good build/, and the one line that refuses it.
REFUSALS = [
    ("no build folder", lambda b, o: os.rename(b, b + ".gone"),
     "[publisher] build/ directory not found, nothing to publish"),
    ("display label", "Linux", "[publisher] manifest-Linux-{arch}.json not found in build/"),
    ("other os only", "windows", "[publisher] manifest-windows-{arch}.json not found in build/"),
    ("manifest is a folder", lambda b, o: (os.remove(os.path.join(b, MANIFEST)),
                                           os.mkdir(os.path.join(b, MANIFEST))),
     "[publisher] failed to parse manifest: [Errno 21] Is a directory: '{b}/" + MANIFEST + "'"),
    ("manifest not JSON", lambda b, o: write(os.path.join(b, MANIFEST), "{nope"),
     "[publisher] failed to parse manifest: " + _parse_error("{nope")),
    ("manifest not UTF-8", lambda b, o: write(os.path.join(b, MANIFEST), b'{"app_name": "\xff"}'),
     "[publisher] failed to parse manifest: " + _decode_error(b'{"app_name": "\xff"}')),
    ("no app_name", lambda b, o: write(os.path.join(b, MANIFEST), '{"version": "1"}'),
     "[publisher] manifest missing required fields (app_name/version)"),
    ("empty version", lambda b, o: write(os.path.join(b, MANIFEST),
                                         '{"app_name": "a", "version": ""}'),
     "[publisher] manifest missing required fields (app_name/version)"),
    ("no output folder", lambda b, o: os.rename(o, os.path.join(b, "other-1.0.0-Linux")),
     f"[publisher] output folder not found for app_name={APP}, version={VERSION}, os=linux"),
    ("output folder is a file", lambda b, o: (os.rename(o, os.path.join(b, "x")),
                                              write(o, "not a folder")),
     f"[publisher] output folder not found for app_name={APP}, version={VERSION}, os=linux"),
    ("no build.json", lambda b, o: os.remove(os.path.join(o, "build.json")),
     "[publisher] build.json not found in output folder"),
    ("build.json not JSON", lambda b, o: write(os.path.join(o, "build.json"), ""),
     "[publisher] failed to parse build.json: " + _parse_error("")),
    ("build.json not UTF-8", lambda b, o: write(os.path.join(o, "build.json"), b"\xfe{}"),
     "[publisher] failed to parse build.json: " + _decode_error(b"\xfe{}")),
    ("no key", lambda b, o: write(os.path.join(o, "build.json"), "{}"),
     "[publisher] COMMUNITY_KEY not found in build.json"),
    ("empty key", lambda b, o: write(os.path.join(o, "build.json"), '{"COMMUNITY_KEY": ""}'),
     "[publisher] COMMUNITY_KEY not found in build.json"),
]


@pytest.mark.parametrize("spoil, expected", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(tmp_path, monkeypatch, capsys, publish_mod, update_server, spoil, expected):
    monkeypatch.chdir(tmp_path)
    out = make_build(str(tmp_path), 4)
    build = str(tmp_path / "build")
    os_label = "linux"
    if isinstance(spoil, str):
        os_label = spoil
    else:
        spoil(build, out)

    assert publish_mod.publish(os_label, "code") is False
    assert lines(capsys)[-1] == expected.replace("{b}", build)
    assert len(update_server.log) == 0


def test_errors_outside_the_refusals_reach_the_caller(tmp_path, monkeypatch, publish_mod):
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3)
    write(os.path.join(tmp_path, "build", MANIFEST), "[1, 2]")
    with pytest.raises(AttributeError):
        publish_mod.publish("linux", "")


def test_output_folder_found_by_exact_name_first(tmp_path, monkeypatch, capsys, publish_mod):
    # The exact "<app>-<version>-<os label>" folder wins over any other of
    # the same prefix.
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3, display="linux")
    make_build(str(tmp_path), 3, display="Linux", key="other")
    assert publish_mod.publish("linux", "") is True
    assert f"[publisher] output folder: {tmp_path}/build/{APP}-{VERSION}-linux" in lines(capsys)


def test_server_error_on_version_check(tmp_path, monkeypatch, capsys, publish_mod, update_server):
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3)
    update_server.faults.status = {f"/auth/{KEY}/": (500, 1)}
    assert publish_mod.publish("linux", "") is False
    assert lines(capsys)[-1] == ('[publisher] server check failed, HTTP 500: '
                                 '{"error": "injected fault"}')
    assert [(e.method, e.status) for e in update_server.log] == [("GET", 500)]


def test_refused_connection(tmp_path, monkeypatch, capsys):
    import orvane_cmd.publish as mod

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(mod, "baseurl", lambda: f"http://127.0.0.1:{port}///")
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3)
    assert mod.publish("linux", "") is False
    out = lines(capsys)
    assert out[-2] == f"[publisher] checking server version: GET http://127.0.0.1:{port}/auth/{KEY}/"
    assert out[-1].startswith("[publisher] server check error: ")
    assert "Connection refused" in out[-1]


class _Scripted(http.server.BaseHTTPRequestHandler):
    """Answers by a per-server script: GET gives a fixed status and body, POST
    either answers 200 or hangs up without a word."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        status, body = self.server.get_answer
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.server.posts += 1
        if self.server.hang_up_after is not None and self.server.posts > self.server.hang_up_after:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def scripted_server():
    servers = []

    def make(get_answer, hang_up_after=None):
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Scripted)
        srv.get_answer, srv.hang_up_after, srv.posts = get_answer, hang_up_after, 0
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
        return srv, f"http://127.0.0.1:{srv.server_address[1]}/"

    yield make
    for srv in servers:
        srv.shutdown()
        srv.server_close()


def test_non_json_answer_to_the_version_check(tmp_path, monkeypatch, capsys, scripted_server):
    import orvane_cmd.publish as mod

    page = "<html>" + "é" * 600 + "</html>"
    srv, url = scripted_server((200, page.encode("utf-8")))
    monkeypatch.setattr(mod, "baseurl", lambda: url)
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 3)
    assert mod.publish("linux", "") is False
    assert lines(capsys)[-1] == "[publisher] server returned non-JSON response: " + page[:500]
    assert srv.posts == 0


def test_hang_up_during_an_upload_batch(tmp_path, monkeypatch, capsys, scripted_server,
                                        no_unclosed_files):
    import orvane_cmd.publish as mod

    srv, url = scripted_server((404, b""), hang_up_after=1)
    monkeypatch.setattr(mod, "baseurl", lambda: url)
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 150)
    assert mod.publish("linux", "") is False
    out = lines(capsys)
    assert out[-2] == "[publisher] batch 1/2 ok (100 files)"
    assert out[-1].startswith("[publisher] batch 2/2 upload error: ")
    assert srv.posts == 2  # nothing retried


def test_server_error_on_a_later_batch_stops_there(tmp_path, monkeypatch, capsys, publish_mod,
                                                   update_server, uploads, no_unclosed_files):
    monkeypatch.chdir(tmp_path)
    make_build(str(tmp_path), 250)
    uploads.hooks.append(lambda: setattr(update_server.faults, "status",
                                         {f"/auth/{KEY}/": (500, 1)}))
    assert publish_mod.publish("linux", "") is False
    assert lines(capsys)[-2:] == [
        "[publisher] batch 1/3 ok (100 files)",
        '[publisher] batch 2/3 failed, HTTP 500: {"error": "injected fault"}',
    ]
    # The accepted batch stays; nothing is retried or withdrawn.
    assert [(e.method, e.status) for e in update_server.log] == [
        ("GET", 404), ("POST", 200), ("POST", 500)]
    assert len(tree(os.path.join(update_server.update_dir(KEY), FOLDER))) == 99


def test_file_vanishing_between_batches(tmp_path, monkeypatch, capsys, publish_mod,
                                        update_server, uploads, no_unclosed_files):
    monkeypatch.chdir(tmp_path)
    out = make_build(str(tmp_path), 250)
    victim = []

    def remove_a_later_file():
        first_batch = {name for name, _ in uploads.seen[0][1]}
        rel = next(r for r in sorted(tree(out)) if r not in first_batch and "media" not in r)
        victim.append(os.path.join(out, rel))
        os.remove(victim[0])

    uploads.hooks.append(remove_a_later_file)
    assert publish_mod.publish("linux", "") is False
    out_lines = lines(capsys)
    assert out_lines[-2] == "[publisher] batch 1/3 ok (100 files)"
    assert out_lines[-1] == (f"[publisher] batch 2/3 file read error: [Errno 2] "
                             f"No such file or directory: '{victim[0]}'")
    assert [e.method for e in update_server.log] == ["GET", "POST"]


def test_walk_matches_os_walk_with_media_pruned(tmp_path, monkeypatch, publish_mod, uploads):
    # Links to folders are listed but not entered, links to files are sent,
    # and "media" is pruned only as an exact folder name.
    monkeypatch.chdir(tmp_path)
    out = make_build(str(tmp_path), 30)
    write(os.path.join(out, "Media", "kept.txt"), "case matters")
    write(os.path.join(out, "media.txt"), "a file, not a folder")
    os.symlink(os.path.join(out, "lib"), os.path.join(out, "lib-link"))
    os.symlink(os.path.join(out, "data", "f003.bin"), os.path.join(out, "file-link"))

    assert publish_mod.publish("linux", "") is True
    expected = []
    for dirpath, dirs, files in os.walk(out):
        dirs[:] = [d for d in dirs if d != "media"]
        expected += [os.path.relpath(os.path.join(dirpath, f), out) for f in files]
    sent = [name for _, files in uploads.seen for name, _ in files]
    assert sent == ["manifest"] + expected


SITECUSTOMIZE = """
import os, orvane_cmd.baseurl as b
if os.environ.get("TEST_BASEURL"):
    b.baseurl = lambda: os.environ["TEST_BASEURL"]
"""


def run_script(cwd, *args, baseurl=""):
    hook = os.path.join(cwd, "_hook")
    write(os.path.join(hook, "sitecustomize.py"), SITECUSTOMIZE)
    env = dict(os.environ, TEST_BASEURL=baseurl,
               PYTHONPATH=os.pathsep.join([hook, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-m", "orvane_cmd.publish", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("args", [(), ("linux",)])
def test_script_usage(tmp_path, args):
    res = run_script(str(tmp_path), *args)
    assert (res.returncode, res.stdout) == (1, "Usage: python publish <os> <code>\n")


def test_script_exit_status(tmp_path, update_server):
    make_build(str(tmp_path), 3)
    res = run_script(str(tmp_path), "linux", "", "extra", "words", baseurl=update_server.url)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "[publisher] upload success"

    again = run_script(str(tmp_path), "linux", "", baseurl=update_server.url)
    assert again.returncode == 0
    assert again.stdout.splitlines()[-1] == \
        "[publisher] server already has this version, skipping upload"

    refused = run_script(str(tmp_path), "macos", "", baseurl=update_server.url)
    assert refused.returncode == 1
    assert refused.stdout == "[publisher] manifest-macos-{arch}.json not found in build/\n"
