"""Update-server transport of the update client, against the stand-in server on 127.0.0.1."""

import importlib
import json
import os
import socket
import sys
import types
import urllib.error
import urllib.request

import pytest

from support.update import wait_until

AGENT = "Tarnwick-Updater"


@pytest.fixture
def mod():
    return importlib.import_module("orvane_cmd.auto_update")


@pytest.fixture
def sleeps(mod, monkeypatch):
    """Waits are recorded, not slept."""
    recorded = []
    monkeypatch.setattr(mod, "sleep", recorded.append)
    return recorded


@pytest.fixture
def serve(update_server):
    """Put a file into the keyless update area; returns its URL."""
    def put(rel, data):
        path = os.path.join(update_server.root, "auth", *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return update_server.url + "auth/" + rel
    return put


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def payload(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


# -- module constants --------------------------------------------------------

def test_constants(mod):
    from orvane_cmd.baseurl import baseurl
    assert mod.BASE_URL == baseurl()
    assert mod.UPDATE_URL == mod.BASE_URL + "auth/"
    assert mod.BLOCK_SIZE == 262144 and type(mod.BLOCK_SIZE) is int
    assert mod.sleep is __import__("time").sleep


def test_update_url_follows_base_url_taken_at_import(monkeypatch):
    base = importlib.import_module("orvane_cmd.baseurl")
    monkeypatch.setattr(base, "baseurl", lambda: "http://127.0.0.1:9/root")
    monkeypatch.delitem(sys.modules, "orvane_cmd.auto_update")
    fresh = importlib.import_module("orvane_cmd.auto_update")
    assert fresh.BASE_URL == "http://127.0.0.1:9/root"
    assert fresh.UPDATE_URL == "http://127.0.0.1:9/rootauth/"


# -- _can_reach_server ---------------------------------------------------------

@pytest.fixture
def connections(mod, monkeypatch):
    """Record connection attempts instead of making them."""
    made = []

    class Conn:
        def close(self):
            made.append("closed")

    def create_connection(address, timeout=None):
        made.append((address, timeout))
        return Conn()
    monkeypatch.setattr(mod, "socket", types.SimpleNamespace(create_connection=create_connection))
    return made


@pytest.mark.parametrize("url", ["/no/host", "auth/", "", "file:///tmp/x", "ftp://127.0.0.1:21/",
                                 "http://127.0.0.1:99999/", "http://127.0.0.1:port/"])
def test_reach_answers_true_without_connecting(mod, connections, url):
    assert mod._can_reach_server(url) is True
    assert connections == []


@pytest.mark.parametrize("url, address", [
    ("http://Example.COM/auth/", ("example.com", 80)),
    ("https://example.com/x", ("example.com", 443)),
    ("http://127.0.0.1:8123/auth/", ("127.0.0.1", 8123)),
    ("https://[::1]:9443/", ("::1", 9443)),
])
def test_reach_connects_to_default_or_given_port(mod, connections, url, address):
    assert mod._can_reach_server(url, 0.5) is True
    assert connections == [(address, 0.5), "closed"]


@pytest.mark.parametrize("error, answer", [
    (socket.gaierror(-2, "Name or service not known"), False),
    (TimeoutError("timed out"), False),
    (ConnectionRefusedError(111, "Connection refused"), False),
    (PermissionError(13, "denied"), False),
    (RuntimeError("odd"), True),
])
def test_reach_sorts_connection_errors(mod, monkeypatch, error, answer):
    def create_connection(address, timeout=None):
        raise error
    monkeypatch.setattr(mod, "socket", types.SimpleNamespace(create_connection=create_connection))
    assert mod._can_reach_server("http://127.0.0.1:1/") is answer


def test_reach_lets_interrupt_through(mod, monkeypatch):
    def create_connection(address, timeout=None):
        raise KeyboardInterrupt
    monkeypatch.setattr(mod, "socket", types.SimpleNamespace(create_connection=create_connection))
    with pytest.raises(KeyboardInterrupt):
        mod._can_reach_server("http://127.0.0.1:1/")


def test_reach_real_sockets(mod, update_server):
    before = update_server.connections
    assert mod._can_reach_server(update_server.url + "auth/") is True
    assert mod._can_reach_server(f"http://127.0.0.1:{closed_port()}/auth/") is False
    assert wait_until(lambda: update_server.connections == before + 1, timeout=10)
    assert len(update_server.log) == 0   # a bare connection: no request sent


# -- _url_head_ok ----------------------------------------------------------------

def test_head_ok_on_present_file(mod, update_server, serve, sleeps):
    url = serve("App-2-Linux/a.bin", b"abc")
    assert mod._url_head_ok(url) == (True, "HTTP 200")
    (entry,) = update_server.log.entries()
    assert entry.method == "HEAD" and entry.headers["User-Agent"] == AGENT
    assert entry.body_bytes_sent == 0 and sleeps == []


def test_head_404_is_final_at_once(mod, update_server, sleeps):
    assert mod._url_head_ok(update_server.url + "auth/App-2-Linux/a.bin", 5.0, 5) == (False, "HTTP 404")
    assert len(update_server.log) == 1 and sleeps == []


@pytest.mark.parametrize("status, retries, answer, requests, waits", [
    (500, 2, (False, "HTTP 500"), 2, [1]),
    (503, 3, (False, "HTTP 503"), 3, [1, 1]),
    (204, 2, (True, "HTTP 204"), 1, []),
])
def test_head_statuses(mod, update_server, serve, sleeps, status, retries, answer, requests, waits):
    url = serve("App-2-Linux/a.bin", b"abc")
    update_server.faults.status = status
    assert mod._url_head_ok(url, 5.0, retries) == answer
    assert len(update_server.log) == requests and sleeps == waits


def test_head_recovers_after_one_error(mod, update_server, serve, sleeps):
    url = serve("App-2-Linux/a.bin", b"abc")
    update_server.faults.status = (500, 1)
    assert mod._url_head_ok(url) == (True, "HTTP 200")
    assert sleeps == [1]


def test_head_refused_and_other_errors(mod, sleeps):
    assert mod._url_head_ok(f"http://127.0.0.1:{closed_port()}/x") == (False, "URLError")
    assert sleeps == [1]
    # Request() refuses a URL without a scheme: any other Exception is named
    # with the start of its text.
    url = "no-scheme-" + "x" * 60
    ok, reason = mod._url_head_ok(url, 5.0, 1)
    assert (ok, reason) == (False, "ValueError: " + f"unknown url type: {url!r}"[:40])
    assert mod._url_head_ok("http://127.0.0.1:1/", 5.0, 0) == (False, "")
    assert sleeps == [1]


# -- _fetch_manifest ---------------------------------------------------------------

GOOD = {"app_name": "App", "version": "2", "os": "linux", "arch": "x64", "files": {"a": "0" * 64}}


def test_fetch_manifest_returns_object(mod, update_server, serve, sleeps, capsys):
    url = serve("manifest-linux-x64.json", json.dumps(GOOD, indent=2, ensure_ascii=False))
    assert mod._fetch_manifest(url) == GOOD
    (entry,) = update_server.log.entries()
    assert entry.method == "GET" and entry.headers["User-Agent"] == AGENT
    assert capsys.readouterr().out == "" and sleeps == []


@pytest.mark.parametrize("body, message", [
    (b" \r\n\t \n", "empty response (0 bytes)"),
    (b"", "empty response (0 bytes)"),
    (b"[1, 2]", "manifest is not an object, got list"),
    (b'"text"', "manifest is not an object, got str"),
    (b"5", "manifest is not an object, got int"),
    (b"1.5", "manifest is not an object, got float"),
    (b"true", "manifest is not an object, got bool"),
    (b"null", "manifest is not an object, got NoneType"),
    (b'{"app_name": "A"}', "missing required fields: ['version', 'files']"),
    (b'{"files": {}}', "missing required fields: ['app_name', 'version']"),
    (b'{"app_name": 1, "version": null, "files": []}', "'files' field is not an object, got list"),
    (b'{"app_name": 1, "version": null, "files": "x"}', "'files' field is not an object, got str"),
    (b"<html>busy</html>", "non-JSON response: '<html>busy</html>'"),
    (b"{\"a\": 'x'}", "non-JSON response: '{\"a\": \\'x\\'}'"),
    (b"x" * 300, "non-JSON response: '" + "x" * 200 + "'"),
    # The snippet is cut at 200 bytes, through a two-byte character.
    (b"a" * 199 + "é".encode() + b"tail", "non-JSON response: '" + "a" * 199 + "\ufffd'"),
])
def test_fetch_manifest_failures_are_retried(mod, update_server, serve, sleeps, capsys, body, message):
    url = serve("manifest-linux-x64.json", body)
    with pytest.raises(RuntimeError) as info:
        mod._fetch_manifest(url)
    assert str(info.value) == message
    assert capsys.readouterr().out.splitlines() == [
        f"[Update] Fetch manifest attempt {n}/3 failed: {message}" for n in (1, 2, 3)]
    assert sleeps == [1, 2]
    assert len(update_server.log) == 3


@pytest.mark.parametrize("body, cause", [
    (b"\xff\xfe{}", UnicodeDecodeError),
    (b"{oops", json.JSONDecodeError),
    ("\ufeff{}".encode("utf-8"), json.JSONDecodeError),
])
def test_non_json_chains_decoding_error(mod, serve, sleeps, body, cause):
    url = serve("m.json", body)
    with pytest.raises(RuntimeError) as info:
        mod._fetch_manifest(url, 1)
    assert str(info.value) == "non-JSON response: " + repr(body[:200].decode("utf-8", "replace"))
    assert isinstance(info.value.__cause__, cause)
    assert sleeps == []


def test_fetch_manifest_404_raises_third_http_error(mod, update_server, sleeps, capsys):
    with pytest.raises(urllib.error.HTTPError) as info:
        mod._fetch_manifest(update_server.url + "auth/manifest-linux-x64.json")
    assert info.value.code == 404
    assert capsys.readouterr().out.splitlines() == [
        f"[Update] Fetch manifest attempt {n}/3 failed: HTTP Error 404: Not Found" for n in (1, 2, 3)]
    assert sleeps == [1, 2] and len(update_server.log) == 3


def test_fetch_manifest_raises_the_last_attempts_own_error(mod, update_server, serve, sleeps, capsys):
    url = serve("m.json", b"[]")
    update_server.faults.status = (500, 2)
    with pytest.raises(RuntimeError, match="^manifest is not an object, got list$"):
        mod._fetch_manifest(url)
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == [f"[Update] Fetch manifest attempt {n}/3 failed: HTTP Error 500: Internal Server Error"
                       for n in (1, 2)]
    assert out[2] == "[Update] Fetch manifest attempt 3/3 failed: manifest is not an object, got list"


def test_fetch_manifest_recovers(mod, update_server, serve, sleeps, capsys):
    url = serve("m.json", json.dumps(GOOD))
    update_server.faults.drop_after = (3, 1)   # a body cut short once
    assert mod._fetch_manifest(url, 3) == GOOD
    assert sleeps == [1]
    assert capsys.readouterr().out.startswith("[Update] Fetch manifest attempt 1/3 failed: ")


def test_fetch_manifest_refused(mod, sleeps, capsys):
    with pytest.raises(urllib.error.URLError):
        mod._fetch_manifest(f"http://127.0.0.1:{closed_port()}/m.json", 2)
    assert sleeps == [1]
    assert len(capsys.readouterr().out.splitlines()) == 2


class FakeResponse:
    def __init__(self, status, body):
        if status is not None:
            self.status = status
        self.body, self.closed = body, False

    def read(self, n=-1):
        out, self.body = (self.body, b"") if n is None or n < 0 else (self.body[:n], self.body[n:])
        return out

    def close(self):
        self.closed = True


@pytest.mark.parametrize("status, outcome", [(None, GOOD), (304, "HTTP 304"), (199, "HTTP 199")])
def test_fetch_manifest_status_without_error(mod, monkeypatch, sleeps, status, outcome):
    # urllib raises for most statuses itself; a response it hands back with
    # another status (or none) is judged here.
    seen = []

    def urlopen(req, timeout=None):
        seen.append((req.get_header("User-agent"), timeout))
        return FakeResponse(status, json.dumps(GOOD).encode())
    monkeypatch.setattr(mod.urllib.request, "urlopen", urlopen)
    if isinstance(outcome, dict):
        assert mod._fetch_manifest("http://127.0.0.1:1/m.json", 1) == outcome
    else:
        with pytest.raises(RuntimeError, match=f"^{outcome}$"):
            mod._fetch_manifest("http://127.0.0.1:1/m.json", 1)
    assert seen == [(AGENT, 10)]


def test_interrupt_is_not_retried(mod, monkeypatch, sleeps, tmp_path):
    calls = []

    def urlopen(req, timeout=None):
        calls.append(req)
        raise KeyboardInterrupt
    monkeypatch.setattr(mod.urllib.request, "urlopen", urlopen)
    for call in (lambda: mod._fetch_manifest("http://127.0.0.1:1/m"),
                 lambda: mod._download("http://127.0.0.1:1/m", str(tmp_path / "d")),
                 lambda: mod._download_range("http://127.0.0.1:1/m", str(tmp_path / "d"), 0, 1),
                 lambda: mod._url_head_ok("http://127.0.0.1:1/m")):
        with pytest.raises(KeyboardInterrupt):
            call()
    assert len(calls) == 4 and sleeps == []


def test_requests_use_proxies_from_environment(mod, update_server, update_server_factory, serve,
                                               monkeypatch, sleeps):
    proxy = update_server_factory()
    url = serve("a.bin", b"abc")
    monkeypatch.setenv("http_proxy", proxy.url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.setattr(urllib.request, "_opener", None)   # the standard opener reads them once
    mod._url_head_ok(url, 5.0, 1)
    assert len(update_server.log) == 0
    (entry,) = proxy.log.entries()
    assert entry.raw_path == url and entry.headers["User-Agent"] == AGENT


# -- _download -----------------------------------------------------------------------

def test_download_streams_into_new_folder(mod, update_server, serve, sleeps, tmp_path):
    data = payload(3 * 65536 + 17)
    url = serve("App-2-Linux/lib/big.bin", data)
    dest = tmp_path / "stage" / "lib" / "deep" / "big.bin"
    assert mod._download(url, str(dest)) is None
    assert dest.read_bytes() == data
    (entry,) = update_server.log.entries()
    assert entry.method == "GET" and entry.headers["User-Agent"] == AGENT and "Range" not in entry.headers


def test_download_retries_after_error_status(mod, update_server, serve, sleeps, tmp_path):
    data = payload(200_000)
    url = serve("big.bin", data)
    update_server.faults.status = (500, 2)
    dest = tmp_path / "big.bin"
    dest.write_bytes(b"x" * 300_000)
    mod._download(url, str(dest))
    assert dest.read_bytes() == data
    assert sleeps == [1, 2] and len(update_server.log) == 3


def test_download_does_not_judge_a_short_body(mod, update_server, serve, sleeps, tmp_path):
    # The stream just ends early; the caller checks size and hash afterwards.
    data = payload(200_000)
    url = serve("big.bin", data)
    update_server.faults.drop_after = 70_000
    dest = tmp_path / "big.bin"
    mod._download(url, str(dest))
    assert dest.read_bytes() == data[:70_000]
    assert sleeps == [] and len(update_server.log) == 1


def test_download_error_status_leaves_existing_file_untouched(mod, update_server, sleeps, tmp_path):
    dest = tmp_path / "f.bin"
    dest.write_bytes(b"earlier")
    update_server.faults.status = 500
    with pytest.raises(urllib.error.HTTPError) as info:
        mod._download(update_server.url + "auth/f.bin", str(dest))
    assert info.value.code == 500
    assert dest.read_bytes() == b"earlier"   # opened only once an answer came
    assert sleeps == [1, 2] and len(update_server.log) == 3


def test_download_folder_failure_is_not_retried(mod, update_server, serve, sleeps, tmp_path):
    url = serve("f.bin", b"x")
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        mod._download(url, str(tmp_path / "file" / "sub" / "f.bin"))
    assert len(update_server.log) == 0 and sleeps == []


# -- _download_range -------------------------------------------------------------------

@pytest.mark.parametrize("start, end", [(0, 0), (65536, 2 * 65536 + 99), (150_000, 199_999), (199_999, 199_999)])
def test_range_written_in_place(mod, update_server, serve, sleeps, tmp_path, start, end):
    new = payload(200_000)
    url = serve("App-2-Linux/big.bin", new)
    dest = tmp_path / "big.bin"
    old = bytes(200_000)
    dest.write_bytes(old)
    assert mod._download_range(url, str(dest), start, end) is True
    got = dest.read_bytes()
    assert got == old[:start] + new[start:end + 1] + old[end + 1:]
    (entry,) = update_server.log.entries()
    assert entry.headers["Range"] == f"bytes={start}-{end}" and entry.status == 206
    assert entry.headers["User-Agent"] == AGENT


def test_range_ignored_by_server_replaces_whole_file(mod, update_server, serve, sleeps, tmp_path):
    new = payload(100_000)
    url = serve("big.bin", new)
    update_server.faults.ignore_range = True
    dest = tmp_path / "big.bin"
    dest.write_bytes(b"\xee" * 300_000)   # longer than the answer: truncated
    assert mod._download_range(url, str(dest), 10, 20) is False
    assert dest.read_bytes() == new


def test_range_into_missing_file_fails_after_retries(mod, update_server, serve, sleeps, tmp_path):
    url = serve("big.bin", payload(1000))
    with pytest.raises(FileNotFoundError):
        mod._download_range(url, str(tmp_path / "absent.bin"), 0, 9)
    assert sleeps == [1, 2] and len(update_server.log) == 3
    assert not (tmp_path / "absent.bin").exists()


def test_range_retried_after_error(mod, update_server, serve, sleeps, tmp_path):
    new = payload(5000)
    url = serve("big.bin", new)
    update_server.faults.status = (503, 1)
    dest = tmp_path / "big.bin"
    dest.write_bytes(bytes(5000))
    assert mod._download_range(url, str(dest), 1000, 1999, 2) is True
    assert dest.read_bytes() == bytes(1000) + new[1000:2000] + bytes(3000)
    assert sleeps == [1]


@pytest.mark.parametrize("call", [
    lambda m, d: m._fetch_manifest("http://127.0.0.1:1/m", 0),
    lambda m, d: m._download("http://127.0.0.1:1/m", d, 0),
    lambda m, d: m._download_range("http://127.0.0.1:1/m", d, 0, 1, -1),
])
def test_no_attempts_is_refused(mod, sleeps, tmp_path, call):
    with pytest.raises(ValueError, match="max_retries must be at least 1"):
        call(mod, str(tmp_path / "sub" / "d"))
    assert not (tmp_path / "sub").exists()
