"""What the update client reads about its installation: folder, key, platform, ignore rules, hashes, entries."""

import hashlib
import importlib
import os
import random
import types

import pytest

from support.ignore import reference_is_ignored


@pytest.fixture
def mod():
    return importlib.import_module("orvane_cmd.auto_update")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def payload(n, seed=1):
    return random.Random(seed).randbytes(n)


# -- application folder, build record, platform ---------------------------------------

@pytest.mark.parametrize("executable, folder", [
    ("/opt/My App/Tarnwick", "/opt/My App"),
    ("rel/dir/Tarnwick", "rel/dir"),       # not made absolute
    ("Tarnwick", ""),
    ("", ""),
    ("/opt/app/", "/opt/app"),
])
def test_app_dir(mod, monkeypatch, executable, folder):
    monkeypatch.setattr(mod.sys, "executable", executable)
    assert mod._app_dir() == folder


def test_app_dir_keeps_symbolic_links(mod, monkeypatch, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.setattr(mod.sys, "executable", str(tmp_path / "link" / "exe"))
    assert mod._app_dir() == str(tmp_path / "link")


def test_app_dir_without_executable(mod, monkeypatch):
    monkeypatch.setattr(mod.sys, "executable", None)
    with pytest.raises(TypeError):
        mod._app_dir()


@pytest.mark.parametrize("content, key", [
    (None, None),
    (b"", None),
    (b"[1, 2]", None),
    (b'{"OTHER": 1}', None),
    (b'{"COMMUNITY_KEY": "k\xff"}', None),      # not UTF-8
    (b"{broken", None),
    (b'{"COMMUNITY_KEY": ""}', ""),
    (b'{"COMMUNITY_KEY": 5}', 5),
    (b'{"COMMUNITY_KEY": null}', None),
    ('{"COMMUNITY_KEY": "cl\u00e9-42"}'.encode(), "cl\u00e9-42"),
    ("dir", None),                              # a folder named build.json
])
def test_load_community_key(mod, tmp_path, content, key):
    target = tmp_path / "build.json"
    if content == "dir":
        target.mkdir()
    elif content is not None:
        target.write_bytes(content)
    assert mod._load_community_key(str(tmp_path)) == key


def test_empty_app_dir_means_current_folder(mod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(mod.sys, "executable", "")
    (tmp_path / "build.json").write_text('{"COMMUNITY_KEY": "here"}')
    (tmp_path / ".gitignore").write_text("*.log\n")
    app = mod._app_dir()
    assert mod._load_community_key(app) == "here"
    assert mod._read_gitignore(app) == ["*.log"]


@pytest.mark.parametrize("machine, arch", [
    ("AArch64", "arm64"), ("ARM64", "arm64"), ("aarch64", "arm64"),
    ("armv7l", "armv7"), ("armv6l", "armv7"), ("armv8l", "armv7"), ("ARMV7L", "armv7"),
    ("arm", "x64"), ("x86_64", "x64"), ("i686", "x64"), ("riscv64", "x64"), ("", "x64"),
    ("arm64e", "x64"),
])
def test_detect_platform(mod, monkeypatch, machine, arch):
    monkeypatch.setattr(mod, "platform", types.SimpleNamespace(machine=lambda: machine))
    assert mod._detect_platform() == ("linux", arch, "Linux")


# -- .gitignore and the ignore rule -------------------------------------------------------

@pytest.mark.parametrize("content, patterns", [
    (None, []),
    (b"", []),
    (b"\n  \n# comment\n   # indented comment\n\t\n", []),
    (b"  *.log  \r\nbuild/\r\n\r\n#x\nnode_modules\n*.log\n", ["*.log", "build/", "node_modules", "*.log"]),
    (b"a\rb\n", ["a", "b"]),                       # old Mac line ends split too
    (b"a\x0cb\n", ["a\x0cb"]),                     # a form feed inside a line does not
    ("caf\u00e9/\n\u3000x\u3000\n".encode(), ["caf\u00e9/", "x"]),
    (b"no final line end", ["no final line end"]),
])
def test_read_gitignore(mod, tmp_path, content, patterns):
    if content is not None:
        (tmp_path / ".gitignore").write_bytes(content)
    assert mod._read_gitignore(str(tmp_path)) == patterns


@pytest.mark.parametrize("make, error", [
    (lambda p: p.write_bytes(b"ok\n\xff\n"), UnicodeDecodeError),
    (lambda p: p.mkdir(), IsADirectoryError),
])
def test_read_gitignore_errors_reach_caller(mod, tmp_path, make, error):
    make(tmp_path / ".gitignore")
    with pytest.raises(error):
        mod._read_gitignore(str(tmp_path))


@pytest.mark.parametrize("rel, patterns, expected", [
    ("a/node_modules/b.js", [], True),
    ("node_modules", [], True),
    ("node_modules_x/a", [], False),
    ("logs/app.txt", ["logs"], False),
    ("logs/app.txt", ["logs/"], True),
    ("x/logs/app.txt", ["logs/"], True),
    ("catalogs/app.txt", ["logs/"], False),
    ("a/B.PYC", ["*.pyc"], False),
    ("static/js/app.map", ["static/*.map"], True),
    ("!keep.txt", ["!keep.txt"], True),
    ("keep.txt", ["!keep.txt"], False),
    ("dist", ["/dist"], False),
    ("a/b/c/x.txt", ["b/c/"], True),
    ("a/b/x/c/y", ["b/c/"], False),
    ("lo*s/a", ["lo*s/"], True),
    ("logs/a", ["lo*s/"], False),                # the folder test is literal
    ("c\u00e9/x", ["c?/*"], True),
    ("a/[x]", ["[[]x]"], True),
    ("a/b", ["**/b"], True),
    ("b", ["**/b"], False),
])
def test_is_ignored_cases(mod, rel, patterns, expected):
    assert mod._is_ignored(rel, patterns) is expected
    assert reference_is_ignored(rel, patterns) is expected


def test_is_ignored_agrees_with_fnmatch_rule(mod):
    rng = random.Random(20240605)
    parts = ["a", "b", "ab", "x.pyc", "X.PYC", "node_modules", "logs", "catalogs", "!k", "[a]",
             "st*", "c\u00e9", "-", "]", "a.b.c", ".hidden"]
    atoms = ["a", "b", "*", "?", "/", ".", "[ab]", "[!a]", "[a-c]", "[]a]", "[!]", "[", "]", "!",
             "x.pyc", "logs", "node_modules", "\u00e9", "-", "[z-a]", "[*]", "\\"]
    mismatches = []
    for _ in range(20000):
        rel = "/".join(rng.choice(parts) for _ in range(rng.randint(1, 4)))
        patterns = ["".join(rng.choice(atoms) for _ in range(rng.randint(1, 5)))
                    for _ in range(rng.randint(0, 3))]
        if mod._is_ignored(rel, patterns) != reference_is_ignored(rel, patterns):
            mismatches.append((rel, patterns))
    assert mismatches == []


# -- hashing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 1, 65535, 65536, 65537, 3 * 65536 + 5])
def test_sha256_file(mod, tmp_path, size):
    data = payload(size)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert mod._sha256_file(str(path)) == sha(data)
    assert mod._sha256_file(path) == sha(data)     # path objects too


@pytest.mark.parametrize("make, error", [
    (lambda p: None, FileNotFoundError),
    (lambda p: p.mkdir(), IsADirectoryError),
])
def test_hashing_errors(mod, tmp_path, make, error):
    path = tmp_path / "target"
    make(path)
    for call in (lambda: mod._sha256_file(str(path)), lambda: mod._hash_blocks(str(path), 10),
                 lambda: mod._hash_blocks(str(path), 1.5), lambda: mod._hash_blocks(str(path), 0)):
        with pytest.raises(error) as info:
            call()
        assert info.value.filename == str(path)


def reference_blocks(data, block_size):
    return [sha(data[i:i + block_size]) for i in range(0, len(data), block_size)]


@pytest.mark.parametrize("block_size", [1, 1000, 65536, 262144])
@pytest.mark.parametrize("extra", [-1, 0, 1])
@pytest.mark.parametrize("blocks", [1, 2])
def test_hash_blocks_at_boundaries(mod, tmp_path, block_size, blocks, extra):
    data = payload(blocks * block_size + extra, seed=block_size)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    got = mod._hash_blocks(str(path), block_size)
    assert got == reference_blocks(data, block_size)
    assert len(got) == -(-len(data) // block_size)


def test_hash_blocks_default_is_block_size_at_load(mod, tmp_path, monkeypatch):
    data = payload(2 * 262144 + 1)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    monkeypatch.setattr(mod, "BLOCK_SIZE", 10)
    assert mod._hash_blocks(str(path)) == reference_blocks(data, 262144)


@pytest.mark.parametrize("block_size, expected", [
    (0, lambda d: []),
    (-1, lambda d: [sha(d)]),
    (-5000, lambda d: [sha(d)]),
    (None, lambda d: [sha(d)]),
    (True, lambda d: reference_blocks(d, 1)),
])
def test_hash_blocks_odd_lengths_read_like_a_file(mod, tmp_path, block_size, expected):
    data = payload(70_000)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert mod._hash_blocks(str(path), block_size) == expected(data)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert mod._hash_blocks(str(empty), block_size) == []


@pytest.mark.parametrize("block_size, kind", [(1.0, "float"), (1048576.0, "float"), ("10", "str")])
def test_hash_blocks_rejects_non_integer_length(mod, tmp_path, block_size, kind):
    path = tmp_path / "f.bin"
    path.write_bytes(b"abc")
    with pytest.raises(TypeError) as info:
        mod._hash_blocks(str(path), block_size)
    assert str(info.value) == f"argument should be integer or None, not '{kind}'"
    with open(path, "rb") as fh, pytest.raises(TypeError) as python:
        fh.read(block_size)
    assert str(python.value) == str(info.value)


# -- manifest entries -------------------------------------------------------------------------

@pytest.mark.parametrize("val, is_block, digest", [
    ("ab" * 32, False, "ab" * 32),
    ("not hex", False, "not hex"),
    ("", False, ""),
    ({"size": 1, "sha256": "h", "block_size": 4, "blocks": ["x"]}, True, "h"),
    ({"blocks": [], "sha256": None}, True, None),
    ({"blocks": ["x"]}, False, None),
    ({"sha256": "h"}, False, "h"),
    ({"sha256": "h", "blocks": None}, False, "h"),
    ({"sha256": "h", "blocks": {}}, False, "h"),
    ({"sha256": "h", "blocks": "abc"}, False, "h"),
    ({}, False, None),
    (5, False, None), (1.5, False, None), ([], False, None), (["h"], False, None),
    (True, False, None), (None, False, None),
])
def test_entry_accessors(mod, val, is_block, digest):
    assert mod._is_block_entry(val) is is_block
    assert mod._entry_sha256(val) == digest
    if isinstance(val, str):
        assert mod._entry_sha256(val) is val


# -- diagnostic scan ---------------------------------------------------------------------------

def test_scan_local_files(mod, tmp_path):
    files = {
        "Tarnwick": b"exe", "data/a.txt": b"a", "data/deep/b.bin": payload(100_000),
        "caf\u00e9 x.txt": b"c", "logs/app.log": b"log", "x.pyc": b"pyc",
        "node_modules/m.js": b"m", ".gitignore": b"*.pyc\nlogs/\n",
        # skipped by name, in any folder
        "manifest.json": b"m", "update.sh": b"s", "update.bat": b"b",
        "manifest-linux-x64.json": b"m", "sub/manifest-windows-x64.json": b"m",
        # kept: only the exact names and the manifest-*.json form are skipped
        "manifest-linux-x64.json.bak": b"k", "my-manifest-x.json": b"k",
    }
    for rel, data in files.items():
        path = tmp_path.joinpath(*rel.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (tmp_path / "broken").symlink_to(tmp_path / "nowhere")
    (tmp_path / "linked").symlink_to(tmp_path / "data", target_is_directory=True)
    patterns = ["*.pyc", "logs/"]
    got = mod._scan_local_files(str(tmp_path), patterns)
    keep = ["Tarnwick", "data/a.txt", "data/deep/b.bin", "caf\u00e9 x.txt", ".gitignore",
            "manifest-linux-x64.json.bak", "my-manifest-x.json"]
    assert got == {rel: sha(files[rel]) for rel in keep}


def test_scan_looks_up_helpers_at_call_time(mod, tmp_path, monkeypatch):
    (tmp_path / "a").write_bytes(b"a")
    (tmp_path / "b").write_bytes(b"b")
    monkeypatch.setattr(mod, "_is_ignored", lambda rel, patterns: rel == "a")
    monkeypatch.setattr(mod, "_sha256_file", lambda path: "hash of " + os.path.basename(path))
    assert mod._scan_local_files(str(tmp_path), []) == {"b": "hash of b"}
