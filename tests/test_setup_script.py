"""The packaging script: a wheel of the prebuilt extension, installed into a fresh environment."""

import glob
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

import orvane_cmd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT = orvane_cmd.__file__
SO_NAME = os.path.basename(BUILT)


def run(cmd, cwd, pythonpath, **kw):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=600, **kw)


def run_setup(here, cwd, *args, how="-m"):
    """The packaging script in a child whose orvane_cmd is loaded from `here`."""
    if how == "-m":
        cmd = [sys.executable, "-m", "orvane_cmd.setup", *args]
    else:
        cmd = [sys.executable, "-c",
               "import sys; sys.argv = ['setup.py'] + sys.argv[1:]; import orvane_cmd.setup",
               *args]
    return run(cmd, cwd, str(here))


@pytest.fixture
def prebuilt(tmp_path):
    """A folder laid out as scripts/build-prebuilt leaves it, from the
    extension this test run already uses, plus files the script must pass over."""
    here = tmp_path / "prebuilt"
    (here / "build").mkdir(parents=True)
    shutil.copy2(BUILT, here / SO_NAME)
    shutil.copy2(BUILT, here / "build" / SO_NAME)
    (here / "build" / "orvane_cmd.txt").write_text("not a module")
    (here / "build" / "other.cpython-313-x86_64-linux-gnu.so").write_bytes(b"not ours")
    return here


def wheel_to_venv(tmp_path, wheel):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                   timeout=300)
    py = str(venv / "bin" / "python")
    res = run([sys.executable, "-m", "pip", "--python", py, "install", "--no-deps", "--no-index",
               "--disable-pip-version-check", str(wheel)], str(tmp_path), "")
    assert res.returncode == 0, res.stdout + res.stderr
    return py


@pytest.mark.parametrize("how", ["-m", "import"])
def test_wheel_of_the_prebuilt_extension_installs_and_imports(tmp_path, prebuilt, how):
    work = tmp_path / "work"
    work.mkdir()
    res = run_setup(prebuilt, str(work), "bdist_wheel", "--dist-dir", str(tmp_path / "dist"),
                    how=how)
    assert res.returncode == 0, res.stdout + res.stderr
    copied = [ln for ln in res.stdout.splitlines() if ln.startswith("[build_prebuilt_ext] ")]
    assert len(copied) == 1
    assert copied[0].startswith(f"[build_prebuilt_ext] {prebuilt}/build/{SO_NAME} -> ")
    assert copied[0].endswith("/" + SO_NAME)

    (wheel,) = glob.glob(str(tmp_path / "dist" / "orvane_cmd-0.1.26-*.whl"))
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        top = [n for n in names if ".dist-info/" not in n]
        assert top == [SO_NAME]
        with open(BUILT, "rb") as fh:
            assert zf.read(SO_NAME) == fh.read()
        metadata = zf.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert "Requires-Python: >=3.10, <3.14" in metadata
    assert "Summary: Orvane CMD library" in metadata

    py = wheel_to_venv(tmp_path, wheel)
    probe = run([py, "-c", "import orvane_cmd, orvane_cmd.baseurl as b; "
                           "print(orvane_cmd.__file__); print(b.baseurl())"], str(tmp_path), "")
    assert probe.returncode == 0, probe.stderr
    where, url = probe.stdout.splitlines()
    assert where.startswith(str(tmp_path / "venv")) and where.endswith("/" + SO_NAME)
    assert url == "http://127.0.0.1:8000/"


def test_in_place_build_replaces_the_running_extension_without_touching_it(prebuilt):
    # The child runs from the very file the in-place build puts the copy on.
    running = prebuilt / SO_NAME
    os.chmod(prebuilt / "build" / SO_NAME, 0o751)
    os.utime(prebuilt / "build" / SO_NAME, (1_000_000_000, 1_200_000_000))
    old_inode = os.stat(running).st_ino
    res = run_setup(prebuilt, str(prebuilt), "build_ext", "--inplace")
    assert res.returncode == 0, (res.returncode, res.stdout, res.stderr)
    assert f"[build_prebuilt_ext] {prebuilt}/build/{SO_NAME} -> " in res.stdout
    new = os.stat(running)
    assert new.st_ino != old_inode
    assert (new.st_mode & 0o7777, new.st_mtime) == (0o751, 1_200_000_000)
    assert running.read_bytes() == (prebuilt / "build" / SO_NAME).read_bytes()
    assert sorted(os.listdir(prebuilt)) == ["build", SO_NAME]


@pytest.mark.parametrize("how", ["-m", "import"])
def test_no_prebuilt_file_exits_with_the_hint(tmp_path, how):
    here = tmp_path / "bare"
    (here / "build").mkdir(parents=True)
    shutil.copy2(BUILT, here / SO_NAME)
    (here / "build" / "orvane_cmd.pyd").write_bytes(b"wrong suffix")
    res = run_setup(here, str(tmp_path), "bdist_wheel", how=how)
    assert res.returncode == 1
    assert res.stdout == ""
    assert res.stderr == ("No compiled orvane_cmd extension found in build/. Run Nuitka first:\n"
                          f"  scripts/build-prebuilt {here}\n")
    assert not (tmp_path / "dist").exists()


def test_failed_load_leaves_no_module_behind(tmp_path):
    # A process that catches the exit can import again once the file is there.
    here = tmp_path / "later"
    here.mkdir()
    shutil.copy2(BUILT, here / SO_NAME)
    script = (
        "import os, shutil, sys\n"
        "try:\n    import orvane_cmd.setup\nexcept SystemExit as e:\n    print('exit', e.code[:20])\n"
        "assert 'orvane_cmd.setup' not in sys.modules\n"
        f"os.mkdir({str(here / 'build')!r})\n"
        f"shutil.copy2({str(here / SO_NAME)!r}, {str(here / 'build' / SO_NAME)!r})\n"
        "sys.argv = ['setup.py', '--name']\n"
        "import orvane_cmd.setup as s\n"
        "print(s.HERE == os.path.dirname(os.path.abspath(s.__file__)), s._compiled_pat, "
        "[os.path.basename(p) for p in s.COMPILED])\n")
    res = run([sys.executable, "-c", script], str(tmp_path), str(here))
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "exit No compiled orvane_c", "orvane_cmd",
        f"True orvane_cmd*.so {[SO_NAME]}"]


def _build_tools_missing():
    bindir = os.path.dirname(sys.executable)
    path = bindir + os.pathsep + os.environ.get("PATH", "")
    missing = [t for t in ("cmake", "ninja") if not shutil.which(t, path=path)]
    try:
        import nanobind  # noqa: F401
    except ImportError:
        missing.append("nanobind")
    return missing


@pytest.mark.skipif(bool(_build_tools_missing()),
                    reason=f"build tools missing beside this interpreter: {_build_tools_missing()}")
def test_build_prebuilt_script_produces_what_the_packaging_script_finds(tmp_path):
    here = tmp_path / "fresh"
    res = subprocess.run(
        [os.path.join(ROOT, "scripts", "build-prebuilt"), str(here)], cwd=ROOT,
        env=dict(os.environ, PYTHON=sys.executable,
                 PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]),
        capture_output=True, text=True, timeout=900)
    assert res.returncode == 0, res.stdout + res.stderr
    assert os.path.isfile(here / "build" / SO_NAME) and os.path.isfile(here / SO_NAME)

    res = run_setup(here, str(here), "bdist_wheel", "--dist-dir", str(tmp_path / "dist"))
    assert res.returncode == 0, res.stdout + res.stderr
    (wheel,) = glob.glob(str(tmp_path / "dist" / "*.whl"))
    py = wheel_to_venv(tmp_path, wheel)
    probe = run([py, "-c", "import orvane_cmd.publish as p; print(p.publish.__name__)"],
                str(tmp_path), "")
    # The fresh environment has no requests; the module body fails cleanly on it,
    # while the package itself and its other modules load.
    plain = run([py, "-c", "import orvane_cmd.baseurl as b; print(b.baseurl())"],
                str(tmp_path), "")
    assert plain.stdout == "http://127.0.0.1:8000/\n", plain.stderr
    assert "No module named 'requests'" in probe.stderr
