"""The update manifest: a native walk and hash that must match a plain Python one byte for byte."""

import hashlib
import json
import os
import subprocess
import sys

import pytest
from support.ignore import reference_is_ignored

from orvane_cmd import build

FOLDER = "app-1.0-Linux"
DIST = os.path.join("build", FOLDER)
NAME = "manifest-linux-x64.json"
MiB = 1048576


def reference_patterns(dist_dir):
    patterns = []
    for path in (os.path.join(dist_dir, ".gitignore"), ".gitignore"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as fh:
                patterns += [s for s in (line.strip() for line in fh) if s and not s.startswith("#")]
    return patterns


def reference_manifest(dist_dir=DIST, name=NAME):
    """os.walk + hashlib, reading as the manifest format describes."""
    patterns = reference_patterns(dist_dir)
    files = {}
    for root, _, names in os.walk(dist_dir):
        for f in names:
            if f == name:
                continue
            full = os.path.join(root, f)
            rel = os.path.relpath(full, dist_dir).replace(os.sep, "/")
            if reference_is_ignored(rel, patterns):
                continue
            size = os.path.getsize(full)
            with open(full, "rb") as fh:
                if size >= 8 * MiB:
                    whole, blocks = hashlib.sha256(), []
                    while chunk := fh.read(MiB):
                        whole.update(chunk)
                        blocks.append(hashlib.sha256(chunk).hexdigest())
                    files[rel] = {"size": size, "sha256": whole.hexdigest(), "block_size": MiB,
                                  "blocks": blocks}
                else:
                    files[rel] = hashlib.sha256(fh.read()).hexdigest()
    doc = {"app_name": "app", "version": "1.0", "os": "linux", "arch": "x64", "files": files}
    return json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")


def put(rel, data=b"x"):
    path = os.path.join(DIST, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


@pytest.fixture
def dist(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs(DIST)
    return tmp_path


def generate(capsys):
    build.generate_manifest("app", "1.0", "linux", "x64", FOLDER)
    with open(os.path.join(DIST, NAME), "rb") as fh:
        text = fh.read()
    with open(os.path.join("build", NAME), "rb") as fh:
        assert fh.read() == text
    return text, capsys.readouterr().out


def test_manifest_matches_plain_python_walk_and_json_dump(dist, capsys):
    for size, name in [(8 * MiB - 1, "short.bin"), (8 * MiB, "exact.bin"), (8 * MiB + 1, "over.bin"),
                       (0, "empty")]:
        put(name, bytes(range(256)) * (size // 256) + b"z" * (size % 256))
    weird = ['quo"te', "back\\slash", "tab\tname", "new\nline", "ctl\x01\x1fx", "del\x7f",
             "é漢字🙂.txt", "line\u2028sep", "[set].txt", "!keep.txt"]
    for name in weird:
        put(os.path.join("odd", name), name.encode())
    for i in range(60):
        put(os.path.join("many", f"f{i:02d}.txt"), str(i).encode())
    put(os.path.join("sub", "deeper", NAME), b"other build's manifest of the same name")
    put("manifest-windows-x64.json", b"{}")
    put("web/node_modules/x.js")
    put("logs/app.log")
    put("cache/a.tmp")
    put("secret/key.txt")
    put("catalogs/keep.txt")
    put("deep/x/logs/y.txt")
    put(".gitignore", b"# shipped rules\n*.tmp\n\n")
    with open(".gitignore", "w", encoding="utf-8") as fh:
        fh.write("  secret/  \n#logs/\n*.log\nlogs/\n")
    os.symlink(os.path.abspath(os.path.join(DIST, "many")), os.path.join(DIST, "linkdir"))
    os.symlink(os.path.abspath(os.path.join(DIST, "empty")), os.path.join(DIST, "linkfile"))

    text, out = generate(capsys)
    assert text == reference_manifest()
    files = json.loads(text)["files"]
    assert out == (f"[builder] generated {DIST}/{NAME}: {len(files)} files\n"
                   f"[builder] copied to build/{NAME}\n")
    assert isinstance(files["short.bin"], str)
    assert len(files["exact.bin"]["blocks"]) == 8 and files["exact.bin"]["size"] == 8 * MiB
    assert len(files["over.bin"]["blocks"]) == 9
    assert files["over.bin"]["blocks"][-1] == hashlib.sha256(b"z").hexdigest()
    assert files["empty"] == files["linkfile"] == hashlib.sha256(b"").hexdigest()
    assert "manifest-windows-x64.json" in files and f"sub/deeper/{NAME}" not in files
    assert not [k for k in files if k.startswith(("linkdir/", "web/", "logs/", "secret/", "deep/"))]
    assert "cache/a.tmp" not in files and "catalogs/keep.txt" in files
    assert all(f"odd/{name}" in files for name in weird)
    assert "é漢字🙂".encode() in text and b"\\u00e9" not in text


def test_empty_or_fully_ignored_folder_lists_nothing(dist, capsys):
    put("only.log")
    with open(".gitignore", "w") as fh:
        fh.write("*.log\n")
    text, out = generate(capsys)
    assert json.loads(text)["files"] == {} and b'"files": {}\n}' in text
    assert out.startswith(f"[builder] generated {DIST}/{NAME}: 0 files\n")


def test_gitignore_patterns_come_from_both_files_in_order(dist):
    put(".gitignore", b"a\n  # not a comment? no: stripped first\n\n b/ \n")
    with open(".gitignore", "w", encoding="utf-8") as fh:
        fh.write("a\n#c\nd\r\n")
    assert build.load_gitignore(DIST) == ["a", "b/", "a", "d"]
    os.remove(".gitignore")
    os.remove(os.path.join(DIST, ".gitignore"))
    assert build.load_gitignore(DIST) == []


def test_missing_output_folder_raises_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        build.generate_manifest("app", "1.0", "linux", "x64", FOLDER)
    assert str(info.value) == f"Build output directory does not exist: {DIST}"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fault", ["broken-link", "bad-gitignore", "undecodable-name"])
def test_faults_reach_the_caller_as_python_reports_them(dist, fault):
    put("fine.txt")
    if fault == "broken-link":
        os.symlink("nowhere", os.path.join(DIST, "broken"))
    elif fault == "bad-gitignore":
        put(".gitignore", b"ok\n\xff\n")
    else:
        put(os.fsdecode(b"name-\xff.bin"))
    with pytest.raises(Exception) as got:
        build.generate_manifest("app", "1.0", "linux", "x64", FOLDER)
    with pytest.raises(Exception) as expected:
        reference_manifest()
    assert type(got.value) is type(expected.value)
    if fault == "broken-link":
        assert str(got.value) == str(expected.value)
        assert got.value.filename == os.path.join(DIST, "broken")
    if fault != "undecodable-name":
        assert not os.path.exists(os.path.join(DIST, NAME))


@pytest.mark.parametrize("app_name, version", [
    (None, "1.0"), ("app", [1, {"k": None, "l": []}, "é"]), (7, 1.5), ("", {"x": [[]]})])
def test_fields_that_are_not_text_are_written_as_json_writes_them(dist, app_name, version):
    put("a.txt", b"a")
    build.generate_manifest(app_name, version, "linux", "x64", FOLDER)
    with open(os.path.join(DIST, NAME), "rb") as fh:
        text = fh.read()
    doc = {"app_name": app_name, "version": version, "os": "linux", "arch": "x64",
           "files": {"a.txt": hashlib.sha256(b"a").hexdigest()}}
    assert text == json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")


def test_patterns_that_are_an_iterator_run_dry_after_the_first_file(dist, monkeypatch, capsys):
    # The Python loop hands the same object to every is_ignored call.
    put("a.log")
    put("b.log")
    monkeypatch.setattr(build, "load_gitignore", lambda dist_dir: iter(["*.log"]))
    text, _ = generate(capsys)
    assert len(json.loads(text)["files"]) == 1


def test_rebound_is_ignored_is_honoured(dist, monkeypatch, capsys):
    put("keep.txt")
    put("drop.txt")
    seen = []

    def only_keep(rel, patterns):
        seen.append(rel)
        return rel != "keep.txt"

    monkeypatch.setattr(build, "is_ignored", only_keep)
    text, _ = generate(capsys)
    assert list(json.loads(text)["files"]) == ["keep.txt"]
    assert sorted(seen) == ["drop.txt", "keep.txt"]


LOCALE_SCRIPT = r'''
import fnmatch, hashlib, json, os, sys
from orvane_cmd import build

def reference(app, version, dist):
    patterns = build.load_gitignore(dist)
    files = {}
    for root, _, names in os.walk(dist):
        for f in names:
            rel = os.path.relpath(os.path.join(root, f), dist).replace(os.sep, "/")
            if f == "manifest-linux-x64.json" or any(
                    fnmatch.fnmatch(rel, p) or fnmatch.fnmatch(os.path.basename(rel), p)
                    for p in patterns):
                continue
            with open(os.path.join(root, f), "rb") as fh:
                files[rel] = hashlib.sha256(fh.read()).hexdigest()
    doc = {"app_name": app, "version": version, "os": "linux", "arch": "x64", "files": files}
    return json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")

def outcome(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__

# Arguments come as ASCII escapes: a C locale would not decode them otherwise.
app, version, extra = (a.encode().decode("unicode_escape") for a in sys.argv[1:])
extra = extra.encode("utf-8")
dist = os.path.join("build", "f")
os.makedirs(dist)
for name in [b"keep.txt", b"a.log", b"x\0y.txt".replace(b"\0", b"-"), extra]:
    if name:
        with open(os.path.join(dist.encode(), name), "wb") as fh:
            fh.write(name)
with open(".gitignore", "wb") as fh:
    fh.write("x\0y\n*.log\n\u00e9*\n[!\0]-y*\n".encode("utf-8"))
expected = outcome(lambda: reference(app, version, dist))
def native():
    build.generate_manifest(app, version, "linux", "x64", "f")
    with open(os.path.join(dist, "manifest-linux-x64.json"), "rb") as fh:
        return fh.read()
got = outcome(native)
print(sys.getfilesystemencoding(), got == expected, type(expected).__name__)
print(build.is_ignored("\u00e9.txt", ["\u00e9*"]), build.is_ignored("a\0b", ["a\0*"]))
'''

C_LOCALE = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}


@pytest.mark.parametrize("env, extra, first_line", [
    ({}, "", "utf-8 True bytes"),
    (C_LOCALE, "", "ascii True bytes"),
    ({}, "\\u00e9.bin", "utf-8 True bytes"),
    # os.walk gives such a name with surrogates there, which a UTF-8 file refuses.
    (C_LOCALE, "\\u00e9.bin", "ascii True str"),
])
def test_text_is_python_text_under_any_file_system_encoding(tmp_path, env, extra, first_line):
    (tmp_path / "run.py").write_text(LOCALE_SCRIPT, encoding="ascii")
    r = subprocess.run([sys.executable, "run.py", "\\u00e4pp", "1.0-\\u03b2", extra],
                       cwd=tmp_path, capture_output=True, text=True, encoding="utf-8",
                       errors="replace", env={**os.environ, **env})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == [first_line, "True True"]


# Configurations a machine may carry that leave a libcrypto reading them with
# no SHA-256: a provider module this build does not have, and properties that
# only a FIPS provider satisfies.
MISSING_PROVIDER = """
openssl_conf = init
[init]
providers = providers
[providers]
site = site
[site]
module = /nonexistent/site-provider.so
activate = 1
"""
FIPS_ONLY = """
openssl_conf = init
[init]
alg_section = algorithms
[algorithms]
default_properties = fips=yes
"""
HASH_SCRIPT = """
import json, os, sys
from orvane_cmd import auto_update, build
build.generate_manifest("app", "1.0", "linux", "x64", sys.argv[1])
big = os.path.join("build", sys.argv[1], "big.bin")
print(json.dumps([auto_update._sha256_file(big), auto_update._hash_blocks(big, 65536)]))
"""


@pytest.mark.parametrize("conf", [MISSING_PROVIDER, FIPS_ONLY], ids=["provider", "fips"])
def test_digests_do_not_depend_on_the_machines_openssl_configuration(dist, conf):
    big = bytes(range(256)) * (8 * MiB // 256) + b"tail"
    put("big.bin", big)
    put("small.txt", b"small")
    (dist / "openssl.cnf").write_text(conf)
    r = subprocess.run([sys.executable, "-c", HASH_SCRIPT, FOLDER], capture_output=True, text=True,
                       env={**os.environ, "OPENSSL_CONF": str(dist / "openssl.cnf")})
    assert r.returncode == 0, r.stderr
    whole, blocks = json.loads(r.stdout.splitlines()[-1])
    assert whole == hashlib.sha256(big).hexdigest()
    assert blocks == [hashlib.sha256(big[i:i + 65536]).hexdigest()
                      for i in range(0, len(big), 65536)]
    with open(os.path.join(DIST, NAME), "rb") as fh:
        assert fh.read() == reference_manifest()
