// orvane_cmd.project: creates a project package and the workspace around it.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Files of the template folder every project package carries beside its __init__.py.
const char *const kEssentialFiles[] = {"orvaneconf.ini"};

// os.path.exists follows links, so a dangling link does not count as an existing path here.
bool exists(const Ns &ns, nb::handle path) { return truthy(ns("exists")(path)); }

void create_project(const Ns &ns, nb::handle name, nb::handle project_path) {
    nb::object join = ns("join");
    // exist_ok=True, though project has already refused an existing path.
    ns("makedirs")(project_path, nb::arg("exist_ok") = true);
    nb::object package_dir = scaffold::framework_dir(ns("Path"));
    nb::object template_dir = join(package_dir, "cmd", "file");
    // An empty __init__.py makes the folder an importable package.
    write_text(ns, join(project_path, "__init__.py"), "w", nb::str(""), "utf-8");
    // A missing essential file is only logged; the project is still created without it.
    for (const char *file : kEssentialFiles) {
        nb::object source = join(template_dir, file);
        if (exists(ns, source))
            ns("shutil").attr("copy2")(source, join(project_path, file));
        else
            scaffold::log(ns, "warning", cat("Essential file not found: ", source));
    }
    // Its outcome is reported by itself; the project goes on either way.
    ns("create_file")(name);
    // The framework's templates folder is merged into the project, so a missing source raises from
    // listdir and is reported by project.
    ns("copy_files")(join(package_dir, "templates"), join(project_path, "templates"));
    print(ns, cat("Initialized project workspace ", name));
}

void project(const Ns &ns) {
    nb::object argv = ns("sys").attr("argv");
    if (nb::len(argv) < 3) {
        print(ns, "Please enter your project name");
        return;
    }
    nb::object name = argv[2];
    // The comparison is case-blind: "Tarnwick" and "TARNWICK" are both refused, since the
    // workspace's sample folder carries that name.
    if (py_lower(name) == "tarnwick") {
        print(ns, "Project name \"tarnwick\" is reserved and cannot be used");
        return;
    }
    nb::object project_path = ns("join")(ns("getcwd")(), name);
    // The folder test comes first, so the slower scan of installed distributions runs only for a
    // free name.
    if (exists(ns, project_path)) {
        print(ns, "Project directory already exists");
        return;
    }
    // If the distribution scan itself fails, a warning is logged and creation goes on, as if no
    // name clashed.
    try {
        if (scaffold::is_installed_name(ns, name)) {
            print(ns, "Project directory already exists");
            return;
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        scaffold::log(ns, "warning", cat("Could not check installed packages: ", e.value()));
    }
    try {
        create_project(ns, name, project_path);
    } catch (nb::python_error &e) {
        // OSError gets its own message; other exceptions that is_exception accepts get the general
        // one, and the rest propagate.
        if (e.matches(PyExc_OSError))
            print(ns, cat("Error creating project directory: ", e.value()));
        else if (is_exception(e))
            print(ns, cat("Unexpected error during project initialization: ", e.value()));
        else
            throw;
    }
}

void body(nb::module_ &m) {
    bind_from(m, "os.path", "join");
    bind_from(m, "os.path", "exists");
    bind_from(m, "os", "makedirs");
    bind_from(m, "os", "getcwd");
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_import(m, "shutil");
    bind_from(m, "pathlib", "Path");
    bind_from(m, "orvane_cmd.init", "create_file");
    bind_import(m, "importlib.metadata");
    bind_from(m, "configparser", "ConfigParser");
    bind_from(m, "orvane_cmd.copyfile", "copy_files");
    bind_import(m, "logging");
    Ns ns(m);

    m.doc() = "The project command: a project package and the workspace around it.";
    m.def("project", [ns](nb::object) { project(ns); }, nb::arg("folder").none(),
          nb::sig("def project(folder: str | None) -> None"),
          "Create the project package named by sys.argv[2] and lay down the workspace around it.");
}

}  // namespace

ORVANE_SUBMODULE(project, body);
