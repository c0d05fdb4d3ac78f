"""A small HTTP/1.1 update server: publish endpoint plus a ranged file area."""

import json
import mimetypes
import os
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_to_bytes

from .faults import Faults
from .multipart import MultipartError, parse_multipart

CHUNK = 64 * 1024
MAX_FILE_PARTS = 100
OS_LABELS = {"windows": "Windows", "macos": "macOS", "linux": "Linux"}
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
# Flipping one byte in every CORRUPT_STRIDE keeps the length intact while
# making sure any checksum of the body changes.
CORRUPT_STRIDE = 1000


class LogEntry:
    """One answered request: unpacks and compares like the tuple
    (method, path, headers, status, body_bytes_sent). ``path`` is decoded;
    the request target as sent is kept in ``raw_path``."""

    __slots__ = ("method", "path", "headers", "status", "body_bytes_sent", "raw_path")

    def __init__(self, method, path, headers, status, body_bytes_sent=0, raw_path=""):
        self.method, self.path, self.headers = method, path, headers
        self.status, self.body_bytes_sent, self.raw_path = status, body_bytes_sent, raw_path

    def as_tuple(self):
        return (self.method, self.path, self.headers, self.status, self.body_bytes_sent)

    def __iter__(self):
        return iter(self.as_tuple())

    def __getitem__(self, index):
        return self.as_tuple()[index]

    def __len__(self):
        return 5

    def __eq__(self, other):
        if isinstance(other, LogEntry):
            other = other.as_tuple()
        return self.as_tuple() == other

    def __repr__(self):
        return f"LogEntry{self.as_tuple()!r}"


class RequestLog:
    """Thread-safe record of what the server answered.

    An entry is added as soon as the status line goes out and its byte count
    grows before each write, so once a client holds a response the log
    already shows it."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._entries = []
            self._connections = 0
            self._bytes_sent = 0

    def add(self, entry):
        with self._lock:
            self._entries.append(entry)
            self._bytes_sent += entry.body_bytes_sent
        return entry

    def count_bytes(self, entry, n):
        with self._lock:
            entry.body_bytes_sent += n
            self._bytes_sent += n

    def count_connection(self):
        with self._lock:
            self._connections += 1

    @property
    def connections(self):
        with self._lock:
            return self._connections

    @property
    def bytes_sent(self):
        with self._lock:
            return self._bytes_sent

    def entries(self, method=None, path_suffix=None):
        with self._lock:
            found = list(self._entries)
        if method is not None:
            found = [e for e in found if e.method == method]
        if path_suffix is not None:
            found = [e for e in found if e.path.endswith(path_suffix)]
        return found

    def __iter__(self):
        return iter(self.entries())

    def __len__(self):
        with self._lock:
            return len(self._entries)

    def __getitem__(self, index):
        with self._lock:
            return self._entries[index]

    def as_json(self):
        return {
            "connections": self.connections,
            "bytes_sent": self.bytes_sent,
            "entries": [list(e) for e in self.entries()],
        }


class BadPath(ValueError):
    pass


def safe_parts(rel, allow_empty=False):
    """Split a "/"-separated relative path, refusing anything that could
    leave the folder it is joined to. A backslash is an ordinary character in
    a POSIX name, and builds do carry such names, so it is filed as sent."""
    if "\x00" in rel:
        raise BadPath("NUL in path")
    if rel.startswith("/") or re.match(r"^[A-Za-z]:", rel):
        raise BadPath("absolute path")
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if any(p == ".." for p in parts):
        raise BadPath("'..' in path")
    if not parts and not allow_empty:
        raise BadPath("empty path")
    return parts


def decode_target(raw):
    """Decode a request target that may hold percent escapes, raw UTF-8
    bytes (read by http.server as latin-1) or both."""
    target = raw.split("?", 1)[0].split("#", 1)[0]
    data = unquote_to_bytes(target.encode("latin-1", "replace"))
    return data.decode("utf-8", "replace")


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        conn, addr = super().get_request()
        self.owner.log.count_connection()
        return conn, addr


class UpdateServer:
    """In-process update server.

    >>> server = UpdateServer(root).start()
    >>> server.url            # 'http://127.0.0.1:PORT/'
    >>> server.faults.status = {"/big.bin": (500, 2)}
    >>> server.stop()
    """

    def __init__(self, root, host="127.0.0.1", port=0, code="", verbose=False):
        if host not in LOOPBACK_HOSTS:
            raise ValueError("the update server only listens on the loopback interface")
        self.root = os.path.realpath(os.fspath(root))
        os.makedirs(self.root, exist_ok=True)
        self.host = host
        self.code = code or ""
        self.verbose = verbose
        self.faults = Faults()
        self.log = RequestLog()
        self._publish_lock = threading.Lock()
        self._thread = None
        self._httpd = _HTTPServer((host, port), _Handler)
        self._httpd.owner = self

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        host = "[::1]" if self.host == "::1" else self.host
        return f"http://{host}:{self.port}/"

    @property
    def connections(self):
        return self.log.connections

    @property
    def bytes_sent(self):
        return self.log.bytes_sent

    def reset_log(self):
        self.log.reset()

    def start(self):
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"update-server-{self.port}", daemon=True)
        self._thread.start()
        return self

    def serve_forever(self):
        self._httpd.serve_forever(poll_interval=0.2)

    def stop(self):
        if self._thread is not None:
            self._httpd.shutdown()
            self._thread.join(5)
            self._thread = None
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- publish state -------------------------------------------------

    def _state_file(self, key):
        return os.path.join(self.root, key, "publish-state.json")

    def published(self, key):
        """The last manifest published for ``key`` plus its version folder,
        or None. Kept on disk so a restarted server still knows it."""
        try:
            with open(self._state_file(key), encoding="utf-8") as fh:
                return json.load(fh)
        except (OSError, ValueError):
            return None

    def _save_state(self, key, state):
        path = self._state_file(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as fh:
            json.dump(state, fh, ensure_ascii=False)
        os.replace(tmp, path)

    def update_dir(self, key):
        return os.path.join(self.root, key, "media", "update")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvaneUpdate/0.1"

    @property
    def owner(self):
        return self.server.owner

    def log_message(self, format, *args):
        if self.owner.verbose:
            super().log_message(format, *args)

    def parse_request(self):
        # Clients may send blanks in the path unencoded; glue the target back
        # together so only method and protocol are split off.
        line = self.raw_requestline.rstrip(b"\r\n")
        words = line.split(b" ")
        if len(words) > 3 and words[-1].startswith(b"HTTP/"):
            target = b"%20".join(words[1:-1])
            self.raw_requestline = b" ".join([words[0], target, words[-1]]) + b"\r\n"
        return super().parse_request()

    # -- plumbing ------------------------------------------------------

    def _record(self, status):
        """Log the request; call before any of the response goes out."""
        entry = LogEntry(self.command, self._path, dict(self.headers.items()), status,
                         raw_path=self.path)
        if not self._control:
            self.owner.log.add(entry)
        return entry

    def _write(self, entry, data):
        if not self._control:
            self.owner.log.count_bytes(entry, len(data))
        try:
            self.wfile.write(data)
        except OSError:
            if not self._control:
                self.owner.log.count_bytes(entry, -len(data))
            raise

    def _reply(self, status, body=b"", content_type="application/json", extra=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        entry = self._record(status)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and body:
            self._write(entry, body)

    def _error(self, status, message):
        self._reply(status, {"error": message})

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline(1024)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    # -- dispatch ------------------------------------------------------

    def _dispatch(self):
        self._path = decode_target(self.path)
        self._control = self._path.startswith(("/_faults", "/_log"))
        if self._control:
            return self._handle_control()

        delay = self.owner.faults.take("delay", self._path)
        if delay:
            time.sleep(float(delay))
        status = self.owner.faults.take("status", self._path)
        if status:
            if self.command == "POST":
                self._read_body()
            return self._error(int(status), "injected fault")

        path = self._path
        m = re.fullmatch(r"/auth/([^/]+)/", path)
        if m:
            return self._handle_publish(m.group(1))
        if self.command == "POST":
            self.close_connection = True
            return self._error(404, "nothing to post to here")
        if path.startswith("/auth/"):
            return self._serve_file(os.path.join(self.owner.root, "auth"), path[len("/auth/"):])
        m = re.fullmatch(r"/([^/]+)/media/update/(.*)", path)
        if m and m.group(1) not in (".", ".."):
            return self._serve_file(self.owner.update_dir(m.group(1)), m.group(2))
        return self._error(404, "not found")

    do_GET = do_HEAD = do_POST = _dispatch

    def do_PUT(self):
        self._path = decode_target(self.path)
        self._control = False
        self.close_connection = True
        self._error(405, "method not allowed")

    do_DELETE = do_PATCH = do_PUT

    # -- control endpoints (fault switches and log, for other processes) --

    def _handle_control(self):
        path = self._path.rstrip("/")
        if self.command == "GET" and path == "/_faults":
            return self._reply(200, self.owner.faults.snapshot())
        if self.command == "GET" and path == "/_log":
            return self._reply(200, self.owner.log.as_json())
        if self.command != "POST":
            self.close_connection = True
            return self._error(405, "control endpoints take POST")
        body = self._read_body()
        if path == "/_faults/reset":
            self.owner.faults.reset()
            return self._reply(200, self.owner.faults.snapshot())
        if path == "/_log/reset":
            self.owner.log.reset()
            return self._reply(200, {"reset": True})
        if path == "/_faults":
            try:
                settings = json.loads(body or b"{}")
                if not isinstance(settings, dict):
                    raise ValueError("expected a JSON object")
                self.owner.faults.update(settings)
            except (ValueError, KeyError, TypeError) as exc:
                return self._error(400, f"bad fault settings: {exc}")
            return self._reply(200, self.owner.faults.snapshot())
        return self._error(404, "unknown control endpoint")

    # -- publishing ----------------------------------------------------

    def _handle_publish(self, key):
        if key in (".", "..") or "\\" in key or "\x00" in key:
            if self.command == "POST":
                self._read_body()
            return self._error(400, "bad community key")
        if self.command in ("GET", "HEAD"):
            state = self.owner.published(key)
            if state is None:
                return self._error(404, "nothing published for this key")
            return self._reply(200, {"app_name": state["app_name"], "version": state["version"]})
        return self._handle_upload(key)

    def _handle_upload(self, key):
        body = self._read_body()
        try:
            fields, files = parse_multipart(self.headers.get("Content-Type", ""), body)
        except MultipartError as exc:
            return self._error(400, str(exc))

        if self.owner.code and fields.get("code") != self.owner.code:
            return self._error(403, "wrong or missing code")
        if len(files) > MAX_FILE_PARTS:
            return self._error(400, f"more than {MAX_FILE_PARTS} file parts in one request")

        with self.owner._publish_lock:
            state = self.owner.published(key)
            manifest = None
            planned = []
            try:
                for name, filename, data in files:
                    if name == "manifest":
                        manifest = self._read_manifest(filename, data)
                        continue
                    parts = safe_parts(name or filename)
                    planned.append((parts, data))
            except (BadPath, ValueError) as exc:
                return self._error(400, str(exc))

            if manifest is not None:
                info, manifest_name, manifest_data = manifest
                label = OS_LABELS.get(str(info["os"]).lower(), str(info["os"]))
                state = {
                    "app_name": info["app_name"],
                    "version": info["version"],
                    "os": info["os"],
                    "arch": info.get("arch", ""),
                    "manifest": manifest_name,
                    "folder": f"{info['app_name']}-{info['version']}-{label}",
                }
            elif state is None:
                return self._error(400, "an upload must start with its manifest")

            update_dir = self.owner.update_dir(key)
            folder = os.path.join(update_dir, state["folder"])
            stored = 0
            if manifest is not None:
                os.makedirs(update_dir, exist_ok=True)
                with open(os.path.join(update_dir, manifest_name), "wb") as fh:
                    fh.write(manifest_data)
                stored += 1
                self.owner._save_state(key, state)
            for parts, data in planned:
                target = os.path.join(folder, *parts)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as fh:
                    fh.write(data)
                stored += 1
        return self._reply(200, {"stored": stored})

    def _read_manifest(self, filename, data):
        name = filename or "manifest.json"
        if len(safe_parts(name)) != 1:
            raise BadPath("the manifest file name must be a plain name")
        try:
            info = json.loads(data.decode("utf-8-sig"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise ValueError(f"manifest is not JSON: {exc}") from None
        if not isinstance(info, dict):
            raise ValueError("manifest must be a JSON object")
        missing = [k for k in ("app_name", "version", "os") if not info.get(k)]
        if missing:
            raise ValueError("manifest lacks " + ", ".join(missing))
        safe_parts(f"{info['app_name']}-{info['version']}")
        return info, name, data

    # -- the file area -------------------------------------------------

    def _resolve(self, base, rel):
        parts = safe_parts(rel, allow_empty=True)
        base = os.path.realpath(base)
        target = os.path.realpath(os.path.join(base, *parts))
        root = self.owner.root
        if os.path.commonpath([root, target]) != root:
            raise BadPath("outside the root")
        return target

    def _serve_file(self, base, rel):
        try:
            target = self._resolve(base, rel)
        except BadPath as exc:
            return self._error(400, str(exc))
        if not os.path.isfile(target):
            return self._error(404, "not found")

        faults = self.owner.faults
        size = os.path.getsize(target)
        first, last, status = 0, size - 1, 200
        range_header = self.headers.get("Range")
        if range_header and self.command == "GET" and not faults.take("ignore_range", self._path):
            wanted = _parse_range(range_header, size)
            if wanted == "unsatisfiable":
                return self._reply(416, b"", extra={"Content-Range": f"bytes */{size}"})
            if wanted is not None:
                first, last = wanted
                status = 206
        length = last - first + 1 if size else 0

        drop_after = corrupt = None
        if self.command == "GET":
            drop_after = faults.take("drop_after", self._path)
            corrupt = faults.take("corrupt", self._path)

        entry = self._record(status)
        self.send_response(status)
        ctype = mimetypes.guess_type(target)[0] or "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        if self.command == "HEAD":
            return

        sent = 0
        limit = length if drop_after is None else min(length, int(drop_after))
        try:
            with open(target, "rb") as fh:
                fh.seek(first)
                while sent < limit:
                    chunk = fh.read(min(CHUNK, limit - sent))
                    if not chunk:
                        break
                    if corrupt:
                        chunk = _flip(chunk, sent)
                    self._write(entry, chunk)
                    sent += len(chunk)
        except OSError:
            self.close_connection = True
        if sent < length:
            self._drop_connection()

    def _drop_connection(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _flip(chunk, offset):
    data = bytearray(chunk)
    start = (-offset) % CORRUPT_STRIDE
    for i in range(start, len(data), CORRUPT_STRIDE):
        data[i] ^= 0xFF
    return bytes(data)


def _parse_range(header, size):
    """(first, last) for one satisfiable range, "unsatisfiable", or None when
    the header is to be ignored (malformed or several ranges)."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        suffix = int(m.group(2))
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - suffix), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if first >= size or last < first:
        return "unsatisfiable"
    return first, min(last, size - 1)
