"""The CI workflow writer: env-block injection, launcher metadata, the written workflow."""

import os
import random
import re
import sys
import types

import pytest

import orvane_cmd.deploy as deploy_mod

ENV = {"APP_NAME": "tarnwick", "BASE_VERSION": "1.2.3", "COMMUNITY_KEY": "k-9"}
BLOCK = 'env:\n  APP_NAME: "tarnwick"\n  BASE_VERSION: "1.2.3"\n  COMMUNITY_KEY: "k-9"\n'
A, B, C = '  APP_NAME: "tarnwick"', '  BASE_VERSION: "1.2.3"', '  COMMUNITY_KEY: "k-9"'

INJECT_CASES = [
    ("name first, no env",
     "name: CI\non: push\njobs: {}\n",
     "name: CI\n" + BLOCK + "on: push\njobs: {}\n"),
    ("comment first", "# ci\nname: CI\n", BLOCK + "# ci\nname: CI\n"),
    ("blank first", " name: CI\non: push", BLOCK + " name: CI\non: push"),
    ("byte order mark first", "\ufeffname: CI\n", BLOCK + "\ufeffname: CI\n"),
    ("single name line without line feed", "name: CI", BLOCK + "name: CI"),
    ("empty text", "", BLOCK),
    ("indented key with comment next to another key",
     "name: CI\nenv:\n    APP_NAME: old   # set by hand\n    OTHER: 1\njobs: {}\n",
     'name: CI\nenv:\n    APP_NAME: "tarnwick"\n    OTHER: 1\n' + B + "\n" + C + "\njobs: {}\n"),
    ("tab indentation kept",
     "env:\n\tBASE_VERSION : 0.1\n\tlower_key: x\njobs: {}\n",
     'env:\n\tBASE_VERSION: "1.2.3"\n\tlower_key: x\n' + A + "\n" + C + "\njobs: {}\n"),
    ("job-level env untouched",
     "name: CI\njobs:\n  b:\n    env:\n      APP_NAME: keep\n",
     "name: CI\n" + BLOCK + "jobs:\n  b:\n    env:\n      APP_NAME: keep\n"),
    ("block at the end of a text ending in a line feed",
     "on: push\nenv:\n  APP_NAME: x\n",
     'on: push\nenv:\n  APP_NAME: "tarnwick"\n\n' + B + "\n" + C),
    ("blank lines and indented comments belong to the block; a first-column comment ends it",
     "env:\n  # keys\n\n  COMMUNITY_KEY: a\n   \n# end\nAPP_NAME: top\n",
     'env:\n  # keys\n\n  COMMUNITY_KEY: "k-9"\n   \n' + A + "\n" + B + "\n# end\nAPP_NAME: top\n"),
    ("every occurrence replaced, near-miss keys kept",
     "env:  \n  APP_NAME: 1\n  APP_NAMEX: 2\n  app_name: 3\n  APP_NAME:4\n  BASE_VERSION\n"
     "  COMMUNITY_KEY: 5\nx: y",
     'env:  \n' + A + "\n  APP_NAMEX: 2\n  app_name: 3\n" + A + "\n  BASE_VERSION\n" + C + "\n"
     + B + "\nx: y"),
    ("env with a value is not a block line", "name: CI\nenv: {}\n", "name: CI\n" + BLOCK + "env: {}\n"),
    ("two top-level blocks, each completed",
     "env:\n  APP_NAME: 1\njobs: {}\nenv:\n  COMMUNITY_KEY: 2\non: push",
     'env:\n' + A + "\n" + B + "\n" + C + "\njobs: {}\nenv:\n" + C + "\n" + A + "\n" + B
     + "\non: push"),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in INJECT_CASES],
                         ids=[c[0] for c in INJECT_CASES])
def test_inject_env(text, expected):
    assert deploy_mod._inject_env(text, dict(ENV)) == expected


def reference_inject(text, env):
    """The env-block rule written with Python's own re and str, to hold the
    native transform against."""
    lines, out, found, i = text.split("\n"), [], False, 0
    entry = re.compile(r"^(\s*)([A-Z_][A-Z0-9_]*)\s*:\s*.*$")
    while i < len(lines):
        line = lines[i]
        i += 1
        if not (line.startswith("env:") and line[4:].strip() == ""):
            out.append(line)
            continue
        found, seen = True, set()
        out.append(line)
        while i < len(lines) and (lines[i] == "" or lines[i][0].isspace()):
            m = entry.match(lines[i])
            if m and m.group(2) in env:
                out.append(f'{m.group(1)}{m.group(2)}: "{env[m.group(2)]}"')
                seen.add(m.group(2))
            else:
                out.append(lines[i])
            i += 1
        out += [f'  {k}: "{v}"' for k, v in env.items() if k not in seen]
    if found:
        return "\n".join(out)
    block = "env:\n" + "".join(f'  {k}: "{v}"\n' for k, v in env.items())
    if text.startswith("name:") and "\n" in text:
        head, rest = text.split("\n", 1)
        return head + "\n" + block + rest
    return block + text


def test_inject_env_agrees_with_the_re_rule_on_random_texts():
    rng = random.Random(1234)
    spaces = [" ", "\t", "\x0b", "\x0c", "\r", "\x1c", "\x85", "\xa0", "\u2003", "\u3000"]
    pieces = ["env:", "name:", "APP_NAME", "BASE_VERSION", "COMMUNITY_KEY", "OTHER_1", "_X",
              "app_name", ":", " : ", "#", "x", "é", "\n", "\n", "\n", "env:\n", "1A"] + spaces
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 25)))
        assert deploy_mod._inject_env(text, ENV) == reference_inject(text, ENV), repr(text)


def test_inject_env_values_as_text_and_no_escaping():
    env = {"BASE_VERSION": 2, "APP_NAME": 'a"b\\c'}
    assert deploy_mod._inject_env("x: 1", env) == 'env:\n  BASE_VERSION: "2"\n  APP_NAME: "a"b\\c"\nx: 1'


LAUNCHER_CASES = [
    ("plain", 'app_name = "tarnwick"\nversion = "1.0.0"\n', ("tarnwick", "1.0.0")),
    ("last match wins, comment after the quote",
     'version = "1"\napp_name="a"  # the name\nversion  =  "2.0"\n', ("a", "2.0")),
    ("indented, single-quoted, empty and other-case lines are not read",
     'app_name = "ok"\n  app_name = "in"\napp_name = \'sq\'\nApp_name = "up"\napp_name = ""\n'
     'version = "3"', ("ok", "3")),
    ("CR and CR LF line ends", 'app_name = "cr"\rversion = "4"\r\n', ("cr", "4")),
    ("unicode white space around the sign", 'app_name\u3000=\xa0"wide"\nversion\t=\t"5"',
     ("wide", "5")),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in LAUNCHER_CASES],
                         ids=[c[0] for c in LAUNCHER_CASES])
def test_read_launcher_meta(tmp_path, monkeypatch, text, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "launcher.py").write_bytes(text.encode("utf-8"))
    assert deploy_mod._read_launcher_meta() == expected


def test_read_launcher_meta_agrees_with_the_re_rule(tmp_path, monkeypatch):
    # Lines as a text file reads them (LF, CR, CR LF), each tried against
    # both anchored patterns of Python's re, the last match winning.
    monkeypatch.chdir(tmp_path)
    rng = random.Random(99)
    spaces = ["", " ", "\t", "\xa0", "\x0c", "\u3000", "\x1c"]
    values = ['"v1"', '"x y"', '""', "'q'", '"a"b"', '"é" # c', '"open', '"tab\tin"']

    def make_line():
        return (rng.choice(["app_name", "version", " version", "App_name", "app_names"])
                + rng.choice(spaces) + rng.choice(["=", "=", ":"]) + rng.choice(spaces)
                + rng.choice(values))

    checked = 0
    for _ in range(1500):
        text = "".join(make_line() + rng.choice(["\n", "\r\n", "\r", "\x0c", "\x85"])
                       for _ in range(rng.randint(0, 6)))
        (tmp_path / "launcher.py").write_bytes(text.encode("utf-8"))
        name = version = ""
        for line in re.split(r"\r\n|\r|\n", text):
            m = re.match(r'^app_name\s*=\s*"([^"]+)"', line)
            name = m.group(1) if m else name
            m = re.match(r'^version\s*=\s*"([^"]+)"', line)
            version = m.group(1) if m else version
        if name and version:
            assert deploy_mod._read_launcher_meta() == (name, version), repr(text)
            checked += 1
        else:
            with pytest.raises(RuntimeError):
                deploy_mod._read_launcher_meta()
    assert checked > 20


@pytest.mark.parametrize("text, message", [
    (None, "launcher.py not found: {path}"),
    ('version = "1"\n', "Cannot read app_name from launcher.py"),
    ('app_name = "a"\nversion = ""\n', "Cannot read version from launcher.py"),
    ('', "Cannot read app_name from launcher.py"),
])
def test_read_launcher_meta_errors(tmp_path, monkeypatch, text, message):
    monkeypatch.chdir(tmp_path)
    if text is not None:
        (tmp_path / "launcher.py").write_text(text)
    with pytest.raises(RuntimeError) as exc:
        deploy_mod._read_launcher_meta()
    assert str(exc.value) == message.format(path=tmp_path / "launcher.py")


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ORVANE_COMMUNITY_KEY", "ck-123")
    (tmp_path / "launcher.py").write_text('app_name = "tarnwick"\nversion = "2.5.0"\n')
    return tmp_path


def fake_framework(monkeypatch, root, template=None):
    """An `orvane` package at root whose workflow template holds `template`
    (bytes), or has none."""
    pkg = root / "fw" / "orvane"
    (pkg / "cmd" / "file").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    if template is not None:
        (pkg / "cmd" / "file" / "tarnwick.yaml").write_bytes(template)
    mod = types.ModuleType("orvane")
    mod.__file__ = str(pkg / "__init__.py")
    monkeypatch.setitem(sys.modules, "orvane", mod)


def test_deploy_writes_the_framework_template(workspace, capsys):
    import orvane

    with open(os.path.join(os.path.dirname(orvane.__file__), "cmd", "file", "tarnwick.yaml"),
              encoding="utf-8") as fh:
        first, rest = fh.read().split("\n", 1)
    assert first.startswith("name:") and "\nenv:" not in "\n" + rest

    assert deploy_mod.deploy("ignored") is None
    written = (workspace / ".github" / "workflows" / "tarnwick.yaml").read_bytes().decode()
    assert written == (first + '\nenv:\n  APP_NAME: "tarnwick"\n  BASE_VERSION: "2.5.0"\n'
                       '  COMMUNITY_KEY: "ck-123"\n' + rest)
    assert capsys.readouterr().out == "Deploy project success\n"


def test_deploy_normalises_line_ends_and_replaces_the_old_workflow(workspace, monkeypatch,
                                                                    capsys):
    fake_framework(monkeypatch, workspace,
                   b"name: CI\r\nenv:\r\n  APP_NAME: old\r\n  KEEP: 1\rjobs: {}\r\n")
    flows = workspace / ".github" / "workflows"
    flows.mkdir(parents=True)
    (flows / "tarnwick.yaml").write_text("a much longer old workflow\n" * 50)
    (flows / "other.yaml").write_text("untouched")

    deploy_mod.deploy("")
    assert (flows / "tarnwick.yaml").read_bytes() == (
        b'name: CI\nenv:\n  APP_NAME: "tarnwick"\n  KEEP: 1\n  BASE_VERSION: "2.5.0"\n'
        b'  COMMUNITY_KEY: "ck-123"\njobs: {}\n')
    assert (flows / "other.yaml").read_text() == "untouched"
    assert capsys.readouterr().out == "Deploy project success\n"


def test_deploy_without_template_still_makes_the_folders(workspace, monkeypatch, capsys):
    fake_framework(monkeypatch, workspace)
    deploy_mod.deploy("")
    assert os.listdir(workspace / ".github" / "workflows") == []
    assert capsys.readouterr().out == "Deploy project success\n"


def test_deploy_uses_the_key_of_the_module_namespace(workspace, monkeypatch):
    monkeypatch.setattr(deploy_mod, "encrypt_info", lambda: ("patched-key", "ts"))
    fake_framework(monkeypatch, workspace, b"jobs: {}\n")
    deploy_mod.deploy("")
    assert 'COMMUNITY_KEY: "patched-key"' in (
        workspace / ".github" / "workflows" / "tarnwick.yaml").read_text()


def test_deploy_stops_before_creating_anything(workspace, monkeypatch):
    (workspace / "launcher.py").unlink()
    with pytest.raises(RuntimeError, match="^launcher.py not found: "):
        deploy_mod.deploy("")
    assert not (workspace / ".github").exists()

    def broken():
        raise PermissionError("no key")

    monkeypatch.setattr(deploy_mod, "encrypt_info", broken)
    with pytest.raises(PermissionError):
        deploy_mod.deploy("")
    assert not (workspace / ".github").exists()


def test_deploy_without_framework_fails_after_the_folders(workspace, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvane", None)
    with pytest.raises(ImportError):
        deploy_mod.deploy("")
    assert (workspace / ".github" / "workflows").is_dir()


@pytest.mark.parametrize("meta, written", [
    (("tarnwick", "2.5.0"), 'jobs: {}\nenv:\n  APP_NAME: "tarnwick"\n  BASE_VERSION: "2.5.0"\n'
                            '  COMMUNITY_KEY: "ck-123"'),
    (("tarn\udcffwick", "2.5.0"), None),
])
def test_deploy_keeps_an_existing_linked_workflow_unless_the_new_text_is_whole(
        workspace, monkeypatch, meta, written):
    monkeypatch.setattr(deploy_mod, "_read_launcher_meta", lambda: meta)
    fake_framework(monkeypatch, workspace, b"jobs: {}\nenv:\n  APP_NAME: x")
    flows = workspace / ".github" / "workflows"
    flows.mkdir(parents=True)
    target = workspace / "kept.yaml"
    target.write_text("the user's own workflow\n")
    target.chmod(0o640)
    (flows / "tarnwick.yaml").symlink_to(target)

    if written is None:
        with pytest.raises(UnicodeEncodeError):
            deploy_mod.deploy("")
    else:
        deploy_mod.deploy("")
    assert os.readlink(flows / "tarnwick.yaml") == str(target)
    assert target.stat().st_mode & 0o7777 == 0o640
    assert target.read_text() == (written or "the user's own workflow\n")
