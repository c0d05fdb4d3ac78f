"""The merging tree copier behind every template copy."""

import os
import shutil
import stat
import types

import pytest

import orvane_cmd.copyfile as copyfile
from support.scaffold import tree

OLD = 1_000_000_000  # a fixed past time, far from "now"


def make(root, spec):
    """spec: relative path -> text (file) or None (folder)."""
    root.mkdir(parents=True, exist_ok=True)
    for rel, text in spec.items():
        path = root / rel
        if text is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    return root


def test_merges_into_existing_target(tmp_path):
    src = make(tmp_path / "src", {"a.txt": "new a", "sub/b.txt": "new b", "sub/deep/c.txt": "c"})
    dst = make(tmp_path / "dst", {"a.txt": "old a", "sub/b.txt": "old b", "keep.txt": "k",
                                  "sub/keep_dir/x": "x"})
    copyfile.copy_files(str(src), str(dst))
    assert tree(dst) == {"a.txt": b"new a", "keep.txt": b"k", "sub": None, "sub/b.txt": b"new b",
                         "sub/deep": None, "sub/deep/c.txt": b"c", "sub/keep_dir": None,
                         "sub/keep_dir/x": b"x"}


def test_empty_source_gives_empty_target_with_parents(tmp_path):
    (tmp_path / "src").mkdir()
    dst = tmp_path / "a" / "b" / "dst"
    assert copyfile.copy_files(str(tmp_path / "src"), str(dst)) is None
    assert dst.is_dir() and os.listdir(dst) == []


def test_editor_folders_left_out_at_every_depth(tmp_path):
    src = make(tmp_path / "src", {
        ".quasar/state.json": "q", ".vscode/settings.json": "v",
        "static/.quasar/deep.json": "q", "static/js/.vscode/x": "v",
        "static/app.js": "js",
        # only folders are excluded, and only these exact names
        "static/.vscode": "a plain file", ".quasar.bak/x": "kept",
        ".VSCode/x": "kept", ".Quasar/y": "kept", "static/.gitkeep": "",
    })
    dst = tmp_path / "dst"
    copyfile.copy_files(str(src), str(dst))
    assert tree(dst) == {
        "static": None, "static/js": None, "static/app.js": b"js",
        "static/.vscode": b"a plain file", ".quasar.bak": None, ".quasar.bak/x": b"kept",
        ".VSCode": None, ".VSCode/x": b"kept", ".Quasar": None, ".Quasar/y": b"kept",
        "static/.gitkeep": b"",
    }


def test_times_and_permission_bits_kept(tmp_path):
    src = make(tmp_path / "src", {"run.sh": "#!/bin/sh\n", "sub/data.bin": "d"})
    os.chmod(src / "run.sh", 0o751)
    for rel in ("run.sh", "sub/data.bin"):
        os.utime(src / rel, (OLD, OLD + 7))
    copyfile.copy_files(str(src), str(tmp_path / "dst"))
    for rel in ("run.sh", "sub/data.bin"):
        st = os.stat(tmp_path / "dst" / rel)
        assert st.st_mtime == OLD + 7
    assert stat.S_IMODE(os.stat(tmp_path / "dst" / "run.sh").st_mode) == 0o751


def test_links_are_followed(tmp_path):
    outside = make(tmp_path / "outside", {"inner/f.txt": "via link", "target.txt": "linked file"})
    src = make(tmp_path / "src", {})
    os.symlink(outside / "inner", src / "dirlink")
    os.symlink(outside / "target.txt", src / "filelink")
    copyfile.copy_files(str(src), str(tmp_path / "dst"))
    dst = tmp_path / "dst"
    assert not (dst / "dirlink").is_symlink() and not (dst / "filelink").is_symlink()
    assert tree(dst) == {"dirlink": None, "dirlink/f.txt": b"via link", "filelink": b"linked file"}


def test_accepts_path_objects_and_relative_paths(tmp_path, monkeypatch):
    make(tmp_path / "src", {"x/y.txt": "y"})
    monkeypatch.chdir(tmp_path)
    copyfile.copy_files("src", tmp_path / "dst")
    assert tree(tmp_path / "dst") == {"x": None, "x/y.txt": b"y"}


@pytest.mark.parametrize("case, error", [
    ("missing source", FileNotFoundError),
    ("target is a file", FileExistsError),
    ("target subfolder is a file", FileExistsError),
    ("target file behind a dangling link", FileNotFoundError),
])
def test_errors_reach_the_caller(tmp_path, case, error):
    src, dst = tmp_path / "src", tmp_path / "dst"
    if case == "target is a file":
        make(src, {"a": "a"})
        dst.write_text("I am a file")
    elif case == "target subfolder is a file":
        make(src, {"sub/x": "x"})
        make(dst, {"sub": "I am a file"})
    elif case == "target file behind a dangling link":
        make(src, {"a": "a"})
        make(dst, {})
        os.symlink(tmp_path / "nowhere" / "a", dst / "a")
    before = tree(dst) if dst.exists() else None
    with pytest.raises(error) as got:
        copyfile.copy_files(str(src), str(dst))
    # Python's own error, naming the path it failed on
    assert got.value.filename is not None
    if case == "missing source":
        assert dst.is_dir() and got.value.filename == str(src)
    elif case != "target is a file":
        assert tree(dst) == before


def test_partial_copy_stays_after_a_failure(tmp_path, monkeypatch):
    # The module's own shutil is looked up at call time; a copier that fails on
    # the second file shows that nothing is undone.
    src = make(tmp_path / "src", {"1.txt": "1", "2.txt": "2", "3.txt": "3"})
    copied = []

    def copy2(a, b):
        if len(copied) == 1:
            raise PermissionError(13, "Permission denied", b)
        copied.append(os.path.basename(a))
        return shutil.copy2(a, b)

    monkeypatch.setattr(copyfile, "shutil", types.SimpleNamespace(copy2=copy2))
    with pytest.raises(PermissionError):
        copyfile.copy_files(str(src), str(tmp_path / "dst"))
    assert os.listdir(tmp_path / "dst") == copied and len(copied) == 1
