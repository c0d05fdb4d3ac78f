"""Freeing a busy port: real listeners, real shell pipelines, recording stand-ins for the
Windows connection-table and process tools first (and alone) on PATH."""

import locale
import os
import socket
import sys
import types

import pytest

from orvane_cmd import killport

# Stand-ins for the Windows tools. Each records its command line; taskkill also
# remembers what it ended, so a second kill of the same PID fails as it would.
FAKES = {
    "netstat": """
import os, sys
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write("netstat " + " ".join(sys.argv[1:]) + "\\n")
with open(os.environ["FAKE_TABLE"], "rb") as table:
    sys.stdout.buffer.write(table.read())
""",
    "findstr": """
import os, sys
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write("findstr " + " ".join(sys.argv[1:]) + "\\n")
needle = sys.argv[1].encode()
for line in sys.stdin.buffer:
    if needle in line:
        sys.stdout.buffer.write(line)
""",
    "taskkill": """
import os, sys
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write("taskkill " + " ".join(sys.argv[1:]) + "\\n")
pid = sys.argv[2]
ended_file = os.environ["FAKE_LOG"] + ".ended"
ended = open(ended_file).read().split() if os.path.exists(ended_file) else []
if pid in ended:
    print('ERROR: The process "%s" not found.' % pid)
    sys.exit(128)
with open(ended_file, "a") as f:
    f.write(pid + "\\n")
print("SUCCESS: The process with PID %s has been terminated." % pid)
""",
}

# A findstr that matches everything, to show that rows without the port are still skipped.
LAX_FINDSTR = """
import os, sys
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write("findstr " + " ".join(sys.argv[1:]) + "\\n")
sys.stdout.buffer.write(sys.stdin.buffer.read())
"""


def windows_table(port):
    rows = [
        ("TCP", f"0.0.0.0:{port}", "0.0.0.0:0", "LISTENING", "4242"),
        ("TCP", f"127.0.0.1:{port}", "127.0.0.1:51000", "ESTABLISHED", "4242"),
        ("TCP", "127.0.0.1:51000", f"127.0.0.1:{port}", "ESTABLISHED", "5151"),
        ("UDP", f"0.0.0.0:{port}", "*:*", "6161"),
        ("TCP", f"127.0.0.1:{port}", "127.0.0.1:51001", "TIME_WAIT", "0"),
        ("TCP", f"0.0.0.0:{port}00", "0.0.0.0:0", "LISTENING", "7171"),
        ("TCP", f"0.0.0.0:{port}", "0.0.0.0:0", "LISTENING", "12x4"),
        ("TCP", f"0.0.0.0:{port}", "0.0.0.0:0", "LISTENING", "$(touch pwned)"),
        ("TCP", "0.0.0.0:9", "0.0.0.0:0", "LISTENING", "8181"),
    ]
    text = "\r\n".join("  " + "    ".join(r) for r in rows)
    return ("\r\nActive Connections\r\n\r\n  Proto  Local Address  Foreign Address  State  PID\r\n"
            + text + "\r\n")


class Tools:
    def __init__(self, root):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.log = root / "calls.log"
        self.table = root / "table.txt"

    def install(self, *names, findstr=None):
        for name in names:
            source = findstr if name == "findstr" and findstr else FAKES[name]
            path = self.bin / name
            path.write_text(f"#!{sys.executable}\n{source}")
            path.chmod(0o755)

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def kills(self):
        return [c for c in self.calls() if c.startswith("taskkill")]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    t = Tools(tmp_path)
    # Only the stand-ins are reachable: the host's own netstat must not answer.
    monkeypatch.setenv("PATH", str(t.bin))
    monkeypatch.setenv("FAKE_LOG", str(t.log))
    monkeypatch.setenv("FAKE_TABLE", str(t.table))
    monkeypatch.chdir(tmp_path)
    return t


@pytest.fixture
def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen()
    yield s.getsockname()[1]
    s.close()


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("findstr", [None, LAX_FINDSTR], ids=["findstr", "lax-findstr"])
def test_busy_port_ends_every_listed_process_in_table_order(tools, listener, capfd, findstr):
    tools.install("netstat", "findstr", "taskkill", findstr=findstr)
    tools.table.write_text(windows_table(listener), newline="")

    assert killport.kill_process_on_port(listener) is None

    assert sorted(c for c in tools.calls() if not c.startswith("taskkill")) == [
        f"findstr :{listener}", "netstat -ano"]
    # The duplicated PID is killed twice, the foreign-address and longer-port rows
    # count; UDP, PID 0, non-digit PIDs and other ports do not.
    assert tools.kills() == [
        "taskkill /PID 4242 /F", "taskkill /PID 4242 /F",
        "taskkill /PID 5151 /F", "taskkill /PID 7171 /F"]
    out, err = capfd.readouterr()
    assert out.splitlines() == [
        "SUCCESS: The process with PID 4242 has been terminated.",
        'ERROR: The process "4242" not found.',
        "SUCCESS: The process with PID 5151 has been terminated.",
        "SUCCESS: The process with PID 7171 has been terminated."]
    assert err == ""
    assert not (tools.log.parent / "pwned").exists()


@pytest.mark.parametrize("present", [(), ("netstat", "taskkill")], ids=["none", "no-findstr"])
def test_busy_port_without_the_windows_tools_ends_nothing_and_prints_nothing(
        tools, listener, capfd, present):
    tools.install(*present)
    tools.table.write_text(windows_table(listener), newline="")

    killport.kill_process_on_port(listener)

    assert tools.kills() == []
    assert capfd.readouterr() == ("", "")


def test_unused_port_runs_no_command(tools, capfd):
    tools.install("netstat", "findstr", "taskkill")
    killport.kill_process_on_port(free_port())
    assert tools.calls() == []
    assert capfd.readouterr() == ("", "")


def test_ipv6_only_listener_is_not_seen(tools, capfd):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::1", 0))
    except OSError:
        s.close()
        pytest.skip("no IPv6 loopback")
    s.listen()
    tools.install("netstat", "findstr", "taskkill")
    try:
        killport.kill_process_on_port(s.getsockname()[1])
    finally:
        s.close()
    assert tools.calls() == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("port, error", [
    (65536, OverflowError), (-1, OverflowError), (2 ** 70, OverflowError),
    ("80", TypeError), ("80 & taskkill /PID 1 /F", TypeError), (80.0, TypeError),
    (None, TypeError),
])
def test_bad_port_raises_before_any_command(tools, capfd, port, error):
    tools.install("netstat", "findstr", "taskkill")
    with pytest.raises(error):
        killport.kill_process_on_port(port)
    assert tools.calls() == []
    assert capfd.readouterr() == ("", "")


def test_failure_mid_search_stops_it_with_one_error_line(tools, listener, capfd, monkeypatch):
    import subprocess as real

    class Subprocess:
        @staticmethod
        def run(command, **kwargs):
            if command == "taskkill /PID 5151 /F":
                raise OSError("cannot start the shell")
            return real.run(command, **kwargs)

    monkeypatch.setattr(killport, "subprocess", Subprocess)
    tools.install("netstat", "findstr", "taskkill")
    tools.table.write_text(windows_table(listener), newline="")

    assert killport.kill_process_on_port(listener) is None

    assert tools.kills() == ["taskkill /PID 4242 /F", "taskkill /PID 4242 /F"]
    out, _ = capfd.readouterr()
    assert out.splitlines()[-1] == "Error: cannot start the shell"


def test_table_whose_truth_fails_stops_the_search_at_once(listener, capfd, monkeypatch):
    calls = []

    class Table(str):
        def __bool__(self):
            raise ValueError("no truth in this table")

        def strip(self, *chars):
            calls.append("strip")
            return str.strip(self, *chars)

    class Subprocess:
        @staticmethod
        def run(command, **kwargs):
            calls.append(command)
            return types.SimpleNamespace(stdout=Table(f"  TCP  0.0.0.0:{listener}  x  y  4242"))

    monkeypatch.setattr(killport, "subprocess", Subprocess)
    assert killport.kill_process_on_port(listener) is None
    assert calls == [f"netstat -ano | findstr :{listener}"]
    assert capfd.readouterr() == ("Error: no truth in this table\n", "")


def test_undecodable_table_is_reported_and_ends_nothing(tools, listener, capfd):
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("needs a UTF-8 locale to have undecodable bytes")
    tools.install("netstat", "findstr", "taskkill")
    tools.table.write_bytes(
        f"  TCP    0.0.0.0:{listener}    0.0.0.0:0    LISTENING    4242\r\n".encode()
        + f"  TCP    0.0.0.0:{listener}    \xff:0    LISTENING    5151\r\n".encode("latin-1"))

    killport.kill_process_on_port(listener)

    assert tools.kills() == []
    out, _ = capfd.readouterr()
    assert out.startswith("Error: 'utf-8' codec can't decode byte 0xff")
    assert len(out.splitlines()) == 1


def test_module_looks_up_socket_when_called(tools, capfd, monkeypatch):
    # A replaced socket module that reports the port busy is honoured, and the
    # command line is still built from the validated number.
    class Sock:
        def __init__(self, *a):
            pass

        def connect_ex(self, address):
            return 0

        def close(self):
            pass

    class FakeSocket:
        AF_INET, SOCK_STREAM = socket.AF_INET, socket.SOCK_STREAM
        socket = Sock

    monkeypatch.setattr(killport, "socket", FakeSocket)
    tools.install("netstat", "findstr", "taskkill")
    tools.table.write_text(windows_table(8), newline="")
    with pytest.raises(TypeError):
        killport.kill_process_on_port("8 & touch pwned")
    assert tools.calls() == []
    killport.kill_process_on_port(True)
    assert sorted(tools.calls()) == ["findstr :1", "netstat -ano"]
    assert not (tools.log.parent / "pwned").exists()
