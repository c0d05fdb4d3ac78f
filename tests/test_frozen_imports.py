"""The stub beside the extension (src/orvane_cmd.pyi) is all a freezing compiler
learns about what the library imports at run time. These tests read the imports
from the C++ sources, module by module, and hold the stub to them: whatever the
update client of a built application reaches must be listed."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
STUB = os.path.join(SRC, "orvane_cmd.pyi")

# What a built application runs of the library: the package's importer and the
# update client, with everything these reach.
APPLICATION = ["auto_update"]

# Imported by the library but deliberately not in the stub, with the reason.
# None of them may be reached by the update client.
LEFT_OUT = {
    "django": "the admin commands run against the framework's server in a workspace",
    "django.contrib.auth": "the admin commands run against the framework's server in a workspace",
    "django.core.management": "the admin commands run against the framework's server in a "
                              "workspace",
    "setuptools": "only the packaging script imports it, on a development machine",
    "setuptools.command.build_ext": "only the packaging script imports it, on a development "
                                    "machine",
    "shlex": "only the packaging script imports it, on a development machine",
    "orvane": "the framework package: an application that uses it imports it itself",
    "orvane.cmd.file.discovered_apps": "scaffolding reads it from the installed framework",
    "orvane.server.server.pkgcheck": "scaffolding reads it from the installed framework",
    "orvane_token": "the build and the deployment sign on the development machine",
    "discovered_apps": "the build reads the workspace's own app list",
}

_INCLUDE = re.compile(r'#include\s+"([^"]+)"')
_REGISTER = re.compile(r"\bORVANE_SUBMODULE\(\s*(\w+)")
# bind_import(m, "x"), bind_from(m, "x", ...), import_module("x"), import_from("x", ...)
_IMPORT = re.compile(r'\b(?:bind_import|bind_from)\(\s*\w+\s*,\s*"([\w.]+)"'
                     r'|\b(?:import_module|import_from)\(\s*"([\w.]+)"')
# for (const char *name : {"os", "sys", ...}) bind_import(m, name);
_IMPORT_LOOP = re.compile(r'for\s*\(\s*const\s+char\s*\*\s*(\w+)\s*:\s*\{([^}]*)\}\s*\)\s*'
                          r'bind_import\(\s*\w+\s*,\s*\1\s*[,)]')


def _read(rel):
    with open(os.path.join(SRC, rel), encoding="utf-8") as fh:
        return fh.read()


def _sources():
    out = {}
    for folder, _, names in os.walk(SRC):
        for name in names:
            if name.endswith((".cpp", ".hpp")):
                rel = os.path.relpath(os.path.join(folder, name), SRC).replace(os.sep, "/")
                out[rel] = _read(rel)
    return out


SOURCES = _sources()
REGISTERED = {m.group(1): rel for rel, text in SOURCES.items() for m in _REGISTER.finditer(text)
              if rel.endswith(".cpp")}


def imports_in(text):
    names = {a or b for a, b in _IMPORT.findall(text)}
    for _, listed in _IMPORT_LOOP.findall(text):
        names.update(re.findall(r'"([\w.]+)"', listed))
    return names


def _files_of(roots):
    """The source files that make up the given files: their headers and, for a
    header, the file that implements it; for a module's own file, the files of
    its folder that implement the folder header it includes."""
    seen, todo = set(), list(roots)
    while todo:
        rel = todo.pop()
        if rel in seen or rel not in SOURCES:
            continue
        seen.add(rel)
        folder = rel.rsplit("/", 1)[0] if "/" in rel else ""
        for inc in _INCLUDE.findall(SOURCES[rel]):
            todo.append(inc)
            if inc.endswith(".hpp"):
                todo.append(inc[:-4] + ".cpp")
                if folder and inc.startswith(folder + "/") and _REGISTER.search(SOURCES[rel]):
                    todo += [r for r, t in SOURCES.items() if r.startswith(folder + "/")
                             and r.endswith(".cpp") and f'#include "{inc}"' in t
                             and not _REGISTER.search(t)]
    return seen


def module_imports(names):
    """Every module the given library modules import at run time, own modules
    followed into their sources (orvane_cmd.x -> x), the importer included."""
    found, done, todo = set(), set(), list(names)
    roots = ["package.cpp"]
    while todo:
        name = todo.pop()
        if name in done:
            continue
        done.add(name)
        roots.append(REGISTERED[name])
        for imported in imports_in("".join(SOURCES[f] for f in _files_of([REGISTERED[name]]))):
            if imported.startswith("orvane_cmd."):
                todo.append(imported.split(".", 1)[1])
    for f in _files_of(roots):
        found.update(i for i in imports_in(SOURCES[f]) if not i.startswith("orvane_cmd."))
    return found


def stub_imports():
    return set(re.findall(r"^import\s+([\w.]+)\s*$", _read("orvane_cmd.pyi"), re.M))


NEEDED = sorted(module_imports(APPLICATION))


@pytest.mark.parametrize("name", NEEDED)
def test_the_stub_lists_what_the_update_client_imports(name):
    assert name in stub_imports()
    assert name not in LEFT_OUT


def test_every_import_of_the_library_is_listed_or_left_out_for_a_reason():
    everything = module_imports(sorted(REGISTERED))
    unlisted = everything - stub_imports()
    assert sorted(unlisted - LEFT_OUT.keys()) == []
    # An entry here that nothing imports any more is stale.
    assert sorted(LEFT_OUT.keys() - unlisted) == []


def test_the_scan_sees_what_the_update_client_binds():
    # The modules the loaded update client holds in its namespace are what the
    # scan found in its sources, so an import written another way is noticed.
    import orvane_cmd.auto_update as m
    held = {v.__name__ for v in vars(m).values() if type(v) is type(os)}
    assert held and held <= {n.split(".")[0] for n in NEEDED}


def test_the_module_list_is_what_the_sources_register():
    from test_python_callers import MODULES
    assert sorted(REGISTERED) == sorted(MODULES)
