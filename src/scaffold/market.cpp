// orvane_cmd.market: installs a marketplace project package into the workspace.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

const char *const kNotProject =
    "No project found in the current environment, please check your environment or install the "
    "project first.";

void copy_project(const Ns &ns, nb::handle folder) {
    nb::object join = ns("join");
    nb::object argv = ns("sys").attr("argv");
    // argv[2] is the installed package's import name; it also names the new folder under the
    // current directory.
    if (nb::len(argv) < 3) {
        print(ns, "Please enter your project name");
        return;
    }
    nb::object name = argv[2];
    nb::object project_path = join(ns("getcwd")(), name);
    if (truthy(ns("exists")(project_path))) {
        print(ns, "Project directory already exists");
        return;
    }
    nb::object spec;
    try {
        // find_spec raises ModuleNotFoundError instead of returning None when a dotted name's
        // parent package is missing; both cases lead to the same message.
        spec = ns("importlib").attr("util").attr("find_spec")(name);
    } catch (nb::python_error &e) {
        // A dotted name whose parent package is not installed.
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw;
        spec = nb::none();
    }
    if (spec.is_none()) {
        print(ns, cat("No package named ", name,
                      " found, please check your package name or install it first."));
        // raise_exit with 1 ends the command here, so spec is never None below.
        raise_exit(nb::int_(1));
    }
    // Namespace packages and built-in modules have no file, hence no folder that
    // could carry a package mode file: nothing there is a project.
    nb::object origin = spec.attr("origin");
    if (origin.is_none() || !truthy(spec.attr("has_location"))) {
        print(ns, kNotProject);
        return;
    }
    // For a regular package, origin is its __init__.py, so the parent is the package folder that
    // holds orvaneconf.ini.
    nb::object package_dir = ns("Path")(origin).attr("resolve")().attr("parent");

    nb::object mode_config = ns("ConfigParser")();
    // ConfigParser.read passes over a file it cannot open, so a package without orvaneconf.ini
    // falls back to "plugins" and is refused below.
    mode_config.attr("read")(join(package_dir, "orvaneconf.ini"), nb::arg("encoding") = "utf-8");
    nb::object mode = mode_config.attr("get")("mode", "name", nb::arg("fallback") = "plugins");
    // Only the exact str "project" qualifies: "Project" or a missing [mode] section does not.
    if (!PyUnicode_Check(mode.ptr()) || str_of(mode) != "project") {
        print(ns, kNotProject);
        return;
    }

    // The whole package folder is merged into cwd/name, leaving out any .quasar and .vscode
    // folders.
    ns("copy_files")(nb::str(package_dir), project_path);
    nb::object setup_ini = join(ns("getcwd")(), "setup.ini");
    nb::object setup = ns("ConfigParser")();
    setup.attr("read")(setup_ini, nb::arg("encoding") = "utf-8");
    // Raises before the file is opened when the workspace has no [project].
    setup.attr("set")("project", "name", nb::str(folder));
    write_config(ns, setup, setup_ini, "wt", nullptr);
    print(ns, cat("Initialized project workspace ", name));
}

void body(nb::module_ &m) {
    bind_from(m, "os.path", "join");
    bind_from(m, "os.path", "exists");
    bind_from(m, "os.path", "isfile");
    bind_from(m, "os.path", "isdir");
    bind_from(m, "os", "makedirs");
    bind_from(m, "os", "getcwd");
    bind_from(m, "os", "listdir");
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_import(m, "shutil");
    bind_from(m, "pathlib", "Path");
    bind_from(m, "orvane_cmd.init", "create_file");
    bind_from(m, "configparser", "ConfigParser");
    bind_from(m, "orvane_cmd.copyfile", "copy_files");
    // Unused here, yet the install must not load without the framework's package checks.
    for (const char *check : {"pkg_check", "cwd_check", "ignore_pkg", "ignore_cwd"})
        bind_from(m, "orvane.server.server.pkgcheck", check);
    bind_import(m, "importlib.util");
    bind_import(m, "subprocess");
    Ns ns(m);

    m.doc() = "The marketplace install: an installed project package copied into the workspace.";
    m.def("copy_project", [ns](nb::object folder) { copy_project(ns, folder); },
          nb::arg("folder").none(), nb::sig("def copy_project(folder: str | None) -> None"),
          "Copy the installed project package named by sys.argv[2] into the workspace and record "
          "folder as its project name.");
}

}  // namespace

ORVANE_SUBMODULE(market, body);
