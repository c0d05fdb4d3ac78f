"""The package's importer: lazy, independent submodules, retry after a failed body."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def run_py(code, **kw):
    env = dict(os.environ)
    env.update(kw.pop("env", {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, **kw)


def test_package_is_one_extension_file_with_an_empty_namespace():
    r = run_py("""
        import sys, orvane_cmd
        print(orvane_cmd.__file__)
        print(sorted(k for k in vars(orvane_cmd) if not k.startswith("__")))
        print(sorted(m for m in sys.modules if m.startswith("orvane_cmd.")))
    """)
    assert r.returncode == 0, r.stderr
    path, names, loaded = r.stdout.splitlines()
    assert os.path.basename(path).startswith("orvane_cmd.") and path.endswith(".so")
    assert names == "[]"
    assert loaded == "[]"


def test_submodules_load_lazily_and_independently():
    r = run_py("""
        import sys
        import orvane_cmd.copyfile as c
        print(sorted(m for m in sys.modules if m.startswith("orvane_cmd.")))
        print(c.__name__, c.__file__ == sys.modules["orvane_cmd"].__file__)
        print(c.__spec__.origin == c.__file__, c.__loader__ is c.__spec__.loader)
        import orvane_cmd.copyfile as again
        print(again is c)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "['orvane_cmd.copyfile']",
        "orvane_cmd.copyfile True",
        "True True",
        "True",
    ]


def test_unknown_submodule_is_not_found():
    r = run_py("""
        try:
            import orvane_cmd.nosuchmodule
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name)
        import importlib.util
        print(importlib.util.find_spec("orvane_cmd.nosuchmodule"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ModuleNotFoundError orvane_cmd.nosuchmodule", "None"]


def test_a_failed_body_leaves_nothing_and_a_later_import_retries():
    # auto_update binds baseurl while loading; block that import once.
    r = run_py("""
        import sys
        sys.modules["orvane_cmd.baseurl"] = None
        try:
            import orvane_cmd.auto_update
        except ImportError as e:
            print("failed:", type(e).__name__)
        print("orvane_cmd.auto_update" in sys.modules)
        del sys.modules["orvane_cmd.baseurl"]
        import orvane_cmd.auto_update as au
        print(au.baseurl is sys.modules["orvane_cmd.baseurl"].baseurl)
        import orvane_cmd.copyfile
        print("copyfile loads regardless")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "failed: ModuleNotFoundError", "False", "True", "copyfile loads regardless"]


def test_functions_resolve_module_names_at_call_time(tmp_path):
    # Rebinding a module attribute (as monkeypatching does) reaches the
    # function's own recursive calls too.
    src = tmp_path / "src"
    (src / "a" / "b").mkdir(parents=True)
    (src / "a" / "b" / "f.txt").write_text("x")
    r = run_py(f"""
        import orvane_cmd.copyfile as c
        seen = []
        real = c.copy_files
        def spy(s, d):
            seen.append(d[len({str(tmp_path)!r}):])
            return real(s, d)
        c.copy_files = spy
        c.copy_files({str(src)!r}, {str(tmp_path / "dst")!r})
        print(seen)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['/dst', '/dst/a', '/dst/a/b']"
    assert (tmp_path / "dst" / "a" / "b" / "f.txt").read_text() == "x"


def test_baseurl_is_the_shipped_loopback_address():
    from orvane_cmd.baseurl import baseurl
    assert baseurl() == "http://127.0.0.1:8000/"


@pytest.mark.parametrize("module", ["baseurl", "copyfile"])
def test_python_dash_m_runs_a_module_without_a_script_form(module):
    r = subprocess.run([sys.executable, "-m", "orvane_cmd." + module], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


MODULES = ["auto_update", "baseurl", "build", "changeapps", "copyfile", "createapi", "createapp",
           "deploy", "init", "initadmin", "initpwd", "killport", "market", "migrate", "plugins",
           "project", "publish", "setup", "welcome"]


@pytest.mark.parametrize("module", [m for m in MODULES if m != "setup"])
def test_a_dropped_module_and_its_namespace_are_freed(module):
    r = run_py(f"""
        import gc, sys, weakref
        import orvane_cmd, orvane_cmd.{module} as mod
        class Marker:
            pass
        mod.marker = Marker()
        ref = weakref.ref(mod.marker)
        del sys.modules["orvane_cmd.{module}"], orvane_cmd.{module}, mod
        gc.collect()
        print(ref() is None)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


def test_a_reload_runs_the_body_again_into_the_same_module():
    mods = [m for m in MODULES if m != "setup"]
    r = run_py(f"""
        import importlib, sys
        mods = [importlib.import_module("orvane_cmd." + m) for m in {mods!r}]
        def docs(mod):
            return {{k: v.__doc__ for k, v in vars(mod).items() if type(v).__name__ == "nb_func"}}
        before = [docs(m) for m in mods]
        b, build = sys.modules["orvane_cmd.baseurl"], sys.modules["orvane_cmd.build"]
        old_url, old_ignored = b.baseurl, build.is_ignored
        b.added_by_caller = "kept"
        build.is_ignored = "rebound by a caller"
        for _ in range(3):
            print(all(importlib.reload(m) is m for m in mods), end=" ")
        print()
        print([m.__name__ for m, d in zip(mods, before) if docs(m) != d])
        print(old_url(), b.baseurl(), b.baseurl is not old_url, b.added_by_caller)
        print(old_ignored("a.txt", ["*.txt"]), build.is_ignored("a.txt", ["*.txt"]))
        # A reload whose body fails keeps what it had not bound again.
        sys.modules["orvane_token"] = None
        try:
            importlib.reload(build)
        except ImportError as e:
            print(type(e).__name__, build.is_ignored("b.txt", ["*.txt"]))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "True True True ",
        "[]",
        "http://127.0.0.1:8000/ http://127.0.0.1:8000/ True kept",
        "True True",
        "ModuleNotFoundError True",
    ]


def test_a_function_outliving_its_module_finds_no_module_names():
    r = run_py("""
        import gc, sys
        import orvane_cmd, orvane_cmd.copyfile as mod
        f = mod.copy_files
        del sys.modules["orvane_cmd.copyfile"], orvane_cmd.copyfile, mod
        gc.collect()
        try:
            f("a", "b")
        except NameError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("name '") and r.stdout.strip().endswith("' is not defined")


# A reference nobody releases must be reported: the warnings are on.
LEAK = "import ctypes; ctypes.pythonapi.Py_IncRef(ctypes.py_object(mod.__loader__))"


@pytest.mark.parametrize("module, extra", [(m, "") for m in MODULES] + [("copyfile", LEAK)])
def test_a_clean_exit_reports_no_leak_and_a_real_leak_is_reported(module, extra, tmp_path):
    # The packaging script runs setup() when imported: give it the prebuilt
    # file it looks for beside the extension, and "--name", which only prints.
    import orvane_cmd
    for folder in (tmp_path, tmp_path / "build"):
        folder.mkdir(exist_ok=True)
        shutil.copy(orvane_cmd.__file__, folder)
    r = run_py(f"""
        import importlib, sys
        sys.argv[1:] = ["--name"]
        mod = importlib.import_module("orvane_cmd.{module}")
        {extra}
    """, cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert ("leaked" in r.stderr) == bool(extra), r.stderr


def test_names_that_are_not_the_packages_are_left_to_the_other_finders():
    r = run_py(r"""
        import importlib.util, sys, orvane_cmd
        importer = sys.meta_path[0]
        for name in ["\udcff", "orvane_cmd.\udcff", "orvane_cmd.copyfile\0", "a\0b", "orvane_cmd",
                     "orvane_cmd.", "é", 7, None]:
            print(repr(name), importer.find_spec(name), end=" ")
            for call in (importer.get_code, importer.is_package, importer._run_script):
                try:
                    call(name)
                except ImportError as e:
                    print(type(e).__name__, e.name == name, end=" ")
            print()
        for name in ["\udcff", "orvane_cmd.\udcff", "x\0y"]:
            print(repr(name), importlib.util.find_spec(name) if "\0" not in name else "-", end=" ")
            try:
                __import__(name)
            except ModuleNotFoundError as e:
                print(type(e).__name__, e.name == name)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    names = ["'\\udcff'", "'orvane_cmd.\\udcff'", "'orvane_cmd.copyfile\\x00'", "'a\\x00b'",
             "'orvane_cmd'", "'orvane_cmd.'", "'é'", "7", "None"]
    assert lines[:9] == [n + " None" + " ImportError True" * 3 + " " for n in names]
    assert lines[9:] == ["'\\udcff' None ModuleNotFoundError True",
                         "'orvane_cmd.\\udcff' None ModuleNotFoundError True",
                         "'x\\x00y' - ModuleNotFoundError True"]


def test_the_package_and_its_importer_say_what_they_are():
    import orvane_cmd
    importer = type(next(f for f in sys.meta_path if type(f).__module__ == "orvane_cmd._importer"))
    assert orvane_cmd.__doc__ and "\n" not in orvane_cmd.__doc__
    methods = ["find_spec", "create_module", "exec_module", "get_code", "get_source",
               "is_package", "_run_script"]
    assert [name for name in methods if len(getattr(importer, name).__doc__.splitlines()) < 3] == []


def test_the_extension_needs_nothing_beyond_the_c_and_cxx_runtime():
    import orvane_cmd
    r = subprocess.run(["ldd", orvane_cmd.__file__], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    names = {line.split()[0].split("/")[-1].split(".so")[0] for line in r.stdout.splitlines()}
    # The sanitizer runtimes are linked on purpose into CI's ASan + UBSan build only.
    runtime = {"linux-vdso", "libstdc++", "libgcc_s", "libc", "libm", "libasan", "libubsan"}
    assert {n for n in names - runtime if not n.startswith("ld-linux")} == set()
