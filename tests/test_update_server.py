import http.client
import json
import os
import socket
import subprocess
import sys
import time
from urllib.parse import quote

import pytest
import requests

KEY = "ck-test"
OCTET = "application/octet-stream"
# Bytes that look like line ends and boundaries must survive the upload.
BINARY = bytes(range(256)) * 3 + b"\r\n--boundary\r\n\r\n" + os.urandom(3000)


def manifest(app="Tarnwick", version="1.2.3", os_name="linux", arch="x64"):
    return json.dumps({"app_name": app, "version": version, "os": os_name,
                       "arch": arch, "files": []}).encode()


def encode_multipart(file_parts, fields):
    """Build the body by hand: names go out as raw UTF-8 in quotes, byte for
    byte as given, so a test controls exactly what reaches the parser."""
    boundary = "----orvane" + os.urandom(8).hex()
    out = bytearray()
    for name, value in fields.items():
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                f"{value}\r\n").encode()
    for name, filename, data in file_parts:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                f'filename="{filename}"\r\nContent-Type: {OCTET}\r\n\r\n').encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


def post_batch(server, parts, code=None, key=KEY, with_manifest=None):
    files = [] if with_manifest is None else [("manifest", *with_manifest)]
    files += [(rel, rel, data) for rel, data in parts]
    body, ctype = encode_multipart(files, {} if code is None else {"code": code})
    return requests.post(f"{server.url}auth/{key}/", data=body,
                         headers={"Content-Type": ctype}, timeout=10)


def put_file(server, rel, data):
    path = os.path.join(server.root, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def raw_request(server, request_bytes):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(request_bytes)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


# -- publishing ---------------------------------------------------------

@pytest.mark.parametrize("os_name,label", [("linux", "Linux"), ("windows", "Windows"),
                                            ("macos", "macOS")])
def test_publish_round_trip(update_server, os_name, label):
    url = f"{update_server.url}auth/{KEY}/"
    assert requests.get(url, timeout=10).status_code == 404

    man_name = f"manifest-{os_name}-x64.json"
    first = [("Tarnwick", BINARY), ("lib/sub/deep.so", b"deep"), ("my file \u00fc\u00df.txt", b"umlaut")]
    r = post_batch(update_server, first, with_manifest=(man_name, manifest(os_name=os_name)))
    assert r.status_code == 200 and r.json() == {"stored": 4}
    r = post_batch(update_server, [("lib/second.txt", b"second batch")])
    assert r.status_code == 200 and r.json() == {"stored": 1}

    r = requests.get(url, timeout=10)
    assert r.status_code == 200
    assert r.json() == {"app_name": "Tarnwick", "version": "1.2.3"}

    update = os.path.join(update_server.root, KEY, "media", "update")
    with open(os.path.join(update, man_name), "rb") as fh:
        assert fh.read() == manifest(os_name=os_name)
    folder = os.path.join(update, f"Tarnwick-1.2.3-{label}")
    for rel, data in first + [("lib/second.txt", b"second batch")]:
        with open(os.path.join(folder, *rel.split("/")), "rb") as fh:
            assert fh.read() == data, rel
    # And the same files come back over HTTP, names percent-encoded.
    base = f"{update_server.url}{KEY}/media/update/Tarnwick-1.2.3-{label}/"
    assert requests.get(base + quote("my file \u00fc\u00df.txt"), timeout=10).content == b"umlaut"
    assert requests.get(base + "Tarnwick", timeout=10).content == BINARY


def test_new_manifest_switches_version_folder(update_server):
    post_batch(update_server, [("a.txt", b"1")], with_manifest=("m.json", manifest(version="1.0")))
    post_batch(update_server, [("a.txt", b"2")], with_manifest=("m.json", manifest(version="2.0")))
    r = requests.get(f"{update_server.url}auth/{KEY}/", timeout=10)
    assert r.json()["version"] == "2.0"
    update = os.path.join(update_server.root, KEY, "media", "update")
    for version, data in [("1.0", b"1"), ("2.0", b"2")]:
        with open(os.path.join(update, f"Tarnwick-{version}-Linux", "a.txt"), "rb") as fh:
            assert fh.read() == data


@pytest.mark.parametrize("server_code,sent,status", [
    ("s3cret", None, 403),
    ("s3cret", "wrong", 403),
    ("s3cret", "s3cret", 200),
    ("", "anything", 200),
    ("", None, 200),
])
def test_upload_code(update_server_factory, server_code, sent, status):
    server = update_server_factory(code=server_code)
    r = post_batch(server, [("a.txt", b"x")], code=sent, with_manifest=("m.json", manifest()))
    assert r.status_code == status
    stored = os.path.exists(os.path.join(server.root, KEY, "media", "update", "m.json"))
    assert stored == (status == 200)
    get = requests.get(f"{server.url}auth/{KEY}/", timeout=10)
    assert get.status_code == (200 if status == 200 else 404)


@pytest.mark.parametrize("count,status", [(99, 200), (100, 400)])
def test_at_most_100_file_parts(update_server, count, status):
    parts = [(f"f{i}.txt", b"x") for i in range(count)]
    r = post_batch(update_server, parts, with_manifest=("m.json", manifest()))
    assert r.status_code == status
    assert os.path.exists(os.path.join(update_server.root, KEY)) == (status == 200)


@pytest.mark.parametrize("bad", ["../evil.txt", "a/../../evil.txt", "/abs.txt", "nul\x00.txt",
                                 "C:/evil.txt"])
def test_upload_refuses_unsafe_paths(update_server, bad):
    r = post_batch(update_server, [("good.txt", b"ok"), (bad, b"evil")],
                   with_manifest=("m.json", manifest()))
    assert r.status_code == 400
    assert os.listdir(update_server.root) == []


def test_batch_without_manifest_before_any_upload(update_server):
    r = post_batch(update_server, [("a.txt", b"x")])
    assert r.status_code == 400
    assert os.listdir(update_server.root) == []


def test_requests_style_multipart_is_accepted(update_server):
    # Quotes and other specials arrive percent-encoded from form libraries.
    files = [("manifest", ("m.json", manifest(), OCTET)), ("d/x.bin", ("d/x.bin", BINARY, OCTET))]
    r = requests.post(f"{update_server.url}auth/{KEY}/", files=files, timeout=10)
    assert r.status_code == 200 and r.json() == {"stored": 2}
    with open(os.path.join(update_server.root, KEY, "media", "update", "Tarnwick-1.2.3-Linux",
                           "d", "x.bin"), "rb") as fh:
        assert fh.read() == BINARY


@pytest.mark.parametrize("rel", ["a\\b.txt", "sub/back\\slash\\.bin", "\\lead", "..\\up.txt"])
def test_backslash_names_are_filed_as_sent(update_server, rel):
    # Uploaded as the library's publish does it: requests, one part per file
    # named by its relative path, the upload code as a plain field.
    files = [("manifest", ("m.json", manifest(), OCTET)),
             ("plain.txt", ("plain.txt", b"plain", OCTET)),
             (rel, (rel.rsplit("/", 1)[-1], BINARY, OCTET))]
    r = requests.post(f"{update_server.url}auth/{KEY}/", files=files, data={"code": ""},
                      timeout=10)
    assert r.status_code == 200 and r.json() == {"stored": 3}
    folder = os.path.join(update_server.root, KEY, "media", "update", "Tarnwick-1.2.3-Linux")
    with open(os.path.join(folder, *rel.split("/")), "rb") as fh:
        assert fh.read() == BINARY
    base = f"{update_server.url}{KEY}/media/update/Tarnwick-1.2.3-Linux/"
    assert requests.get(base + quote(rel), timeout=10).content == BINARY


# -- the file area ------------------------------------------------------

SIZE = 1000
CONTENT = bytes(i % 251 for i in range(SIZE))


@pytest.fixture
def big_url(update_server):
    put_file(update_server, f"{KEY}/media/update/App-1-Linux/big.bin", CONTENT)
    return f"{update_server.url}{KEY}/media/update/App-1-Linux/big.bin"


@pytest.mark.parametrize("header,first,last", [
    ("bytes=0-9", 0, 9),
    ("bytes=100-199", 100, 199),
    ("bytes=990-", 990, 999),
    ("bytes=990-5000", 990, 999),
    ("bytes=-5", 995, 999),
])
def test_range(big_url, header, first, last):
    r = requests.get(big_url, headers={"Range": header}, timeout=10)
    assert r.status_code == 206
    assert r.content == CONTENT[first:last + 1]
    assert r.headers["Content-Range"] == f"bytes {first}-{last}/{SIZE}"
    assert int(r.headers["Content-Length"]) == last - first + 1


@pytest.mark.parametrize("header", ["bytes=1000-", "bytes=5000-6000", "bytes=20-10"])
def test_unsatisfiable_range(big_url, header):
    r = requests.get(big_url, headers={"Range": header}, timeout=10)
    assert r.status_code == 416
    assert r.headers["Content-Range"] == f"bytes */{SIZE}"


def test_whole_file_and_head(big_url, update_server):
    r = requests.get(big_url, timeout=10)
    assert r.status_code == 200 and r.content == CONTENT
    assert int(r.headers["Content-Length"]) == SIZE
    h = requests.head(big_url, timeout=10)
    assert h.status_code == 200 and h.content == b""
    assert int(h.headers["Content-Length"]) == SIZE
    missing = requests.head(big_url + ".missing", timeout=10)
    assert missing.status_code == 404 and missing.content == b""


@pytest.mark.parametrize("rel", ["auth/plain.txt", "auth/a/b/c.txt", "auth/x/y"])
def test_keyless_area(update_server, rel):
    put_file(update_server, rel, rel.encode())
    r = requests.get(update_server.url + rel, timeout=10)
    assert r.status_code == 200 and r.content == rel.encode()
    assert requests.get(update_server.url + rel + "-missing", timeout=10).status_code == 404


@pytest.mark.parametrize("target", [
    f"/{KEY}/media/update/../../secret.txt",
    f"/{KEY}/media/update/%2e%2e/%2E%2E/secret.txt",
    f"/{KEY}/media/update/..%2f..%2fsecret.txt",
    "/auth/../secret.txt",
    "/auth/%2e%2e/secret.txt",
])
def test_never_serves_outside_the_root(update_server, target):
    put_file(update_server, "secret.txt", b"secret")
    os.makedirs(os.path.join(update_server.root, KEY, "media", "update"))
    conn = http.client.HTTPConnection("127.0.0.1", update_server.port, timeout=10)
    conn.request("GET", target)
    resp = conn.getresponse()
    assert resp.status in (400, 404)
    assert b"secret" not in resp.read()
    conn.close()


def test_raw_blanks_and_utf8_in_request_line(update_server):
    put_file(update_server, f"{KEY}/media/update/A-1-Linux/my file \u00e9.txt", b"raw ok")
    path = f"/{KEY}/media/update/A-1-Linux/my file \u00e9.txt".encode()
    answer = raw_request(update_server, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n"
                         b"Connection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200")
    assert answer.endswith(b"\r\n\r\nraw ok")


# -- fault switches -----------------------------------------------------

def test_ignore_range(big_url, update_server):
    update_server.faults.ignore_range = True
    r = requests.get(big_url, headers={"Range": "bytes=10-19"}, timeout=10)
    assert r.status_code == 200 and r.content == CONTENT


def test_status_fault_with_count(big_url, update_server):
    update_server.faults.status = {"/big.bin": (500, 2)}
    codes = [requests.get(big_url, timeout=10).status_code for _ in range(3)]
    assert codes == [500, 500, 200]
    # Other paths never matched the rule.
    update_server.faults.status = {"/other.bin": 503}
    assert requests.get(big_url, timeout=10).status_code == 200


def test_drop_after_gives_incomplete_read(big_url, update_server):
    update_server.faults.drop_after = {"/big.bin": 300}
    conn = http.client.HTTPConnection("127.0.0.1", update_server.port, timeout=10)
    conn.request("GET", big_url[len(update_server.url) - 1:])
    resp = conn.getresponse()
    assert resp.status == 200 and int(resp.getheader("Content-Length")) == SIZE
    with pytest.raises(http.client.IncompleteRead) as info:
        resp.read()
    assert info.value.partial == CONTENT[:300]
    conn.close()
    assert update_server.log[-1].body_bytes_sent == 300


def test_corrupt(big_url, update_server):
    update_server.faults.corrupt = "/big.bin"
    r = requests.get(big_url, timeout=10)
    assert len(r.content) == SIZE and r.content != CONTENT
    update_server.faults.corrupt = False
    assert requests.get(big_url, timeout=10).content == CONTENT


def test_delay_exceeds_client_timeout(big_url, update_server):
    update_server.faults.delay = {"/big.bin": (1.5, 1)}
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(big_url, timeout=0.5)
    assert requests.get(big_url, timeout=5).content == CONTENT


def test_faults_over_http(big_url, update_server):
    r = requests.post(update_server.url + "_faults",
                      json={"status": {"/big.bin": [404, 1]}, "ignore_range": True}, timeout=10)
    assert r.status_code == 200
    assert requests.get(big_url, timeout=10).status_code == 404
    assert requests.get(big_url, headers={"Range": "bytes=0-0"}, timeout=10).status_code == 200
    requests.post(update_server.url + "_faults/reset", timeout=10)
    assert requests.get(big_url, headers={"Range": "bytes=0-0"}, timeout=10).status_code == 206
    bad = requests.post(update_server.url + "_faults", json={"no_such": 1}, timeout=10)
    assert bad.status_code == 400


# -- observability ------------------------------------------------------

def test_log_and_connection_counter(big_url, update_server):
    update_server.reset_log()
    with requests.Session() as session:
        session.get(big_url, timeout=10)
        session.get(big_url, headers={"Range": "bytes=0-99"}, timeout=10)
    requests.head(big_url, timeout=10)
    entries = update_server.log.entries()
    assert [(e.method, e.status, e.body_bytes_sent) for e in entries] == [
        ("GET", 200, SIZE), ("GET", 206, 100), ("HEAD", 200, 0)]
    assert entries[1].headers["Range"] == "bytes=0-99"
    assert entries[0].path == f"/{KEY}/media/update/App-1-Linux/big.bin"
    assert update_server.connections == 2
    assert update_server.bytes_sent == SIZE + 100
    update_server.reset_log()
    assert len(update_server.log) == 0 and update_server.connections == 0


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_module_entry_point(tmp_path):
    (tmp_path / "auth").mkdir()
    (tmp_path / "auth" / "hello.txt").write_bytes(b"hello from the child")
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "orvane_update_server", "--root", str(tmp_path),
                             "--port", str(port), "--code", "c0de"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None, proc.stderr.read()
                assert time.monotonic() < deadline
                time.sleep(0.05)
        r = requests.get(f"http://127.0.0.1:{port}/auth/hello.txt", timeout=10)
        assert r.content == b"hello from the child"
        r = post_batch(type("S", (), {"url": f"http://127.0.0.1:{port}/"}), [("a", b"a")],
                       code="nope", with_manifest=("m.json", manifest()))
        assert r.status_code == 403
    finally:
        proc.terminate()
        proc.wait(10)
    assert proc.returncode is not None
