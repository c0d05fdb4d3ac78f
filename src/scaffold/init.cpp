// orvane_cmd.init: lays down a workspace from the framework template folder.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Copied on every platform: the build picks the icon it needs.
const char *const kFilesToCopy[] = {
    ".gitignore", "LICENSE",    "launcher.py", "discovered_apps.py", "logo.icns",   "logo.png",
    "logo.ico",   "splash.png", "sqlite3.def", "sqlite3.dll",        "README.md",   "builder.toml",
};

// The sample project folder name, also checked case-blind in setup.ini and reserved by the project
// command.
constexpr const char *kSample = "tarnwick";

// os.path.exists follows links, so it is false for a link whose target is missing; has_entry below
// is the test that counts such a link.
bool exists(const Ns &ns, nb::handle path) { return truthy(ns("exists")(path)); }

// "The workspace has no entry of that name": a link whose target is missing is
// an entry too, and nothing may be created through it where it points.
bool has_entry(nb::handle path) { return truthy(import_from("os.path", "lexists")(path)); }
bool is_dangling(const Ns &ns, nb::handle path) { return has_entry(path) && !exists(ns, path); }

// Runs one copy step; its failure is reported and the layout goes on.
template <typename Fn>
void guarded(const Ns &ns, const std::string &prefix, Fn &&fn) {
    try {
        fn();
    } catch (nb::python_error &e) {
        // Only errors that is_exception accepts are logged and passed over; anything else
        // propagates unchanged out of the copy step.
        if (!is_exception(e))
            throw;
        scaffold::log(ns, "error", cat(py_str(prefix), e.value()));
    }
}

void write_pyproject(const Ns &ns, nb::handle folder, nb::handle template_dir,
                     nb::handle working_space) {
    nb::object target = ns("join")(working_space, "pyproject.toml");
    // has_entry is used, so even a dangling link at pyproject.toml leaves it untouched.
    if (has_entry(target))
        return;  // an existing project file belongs to the user
    nb::object source = ns("join")(template_dir, "pyproject.toml");
    if (!exists(ns, source)) {
        scaffold::log(ns, "warning", cat("Source pyproject.toml not found at ", source));
        return;
    }
    nb::object text;
    with_open(ns, source, "r", "utf-8", [&](nb::object &f) { text = f.attr("read")(); });
    // tomlkit keeps the template's comments and layout through parse and dumps.
    nb::object doc = ns("parse")(text);
    // tomlkit is loaded already (parse came from it); only its table factory is needed here.
    nb::object new_table = import_module("tomlkit").attr("table");
    nb::object tool = doc.attr("get")("tool");
    if (tool.is_none())
        tool = new_table();
    nb::object poetry = tool.attr("get")("poetry");
    if (poetry.is_none()) {
        poetry = new_table();
        tool["poetry"] = poetry;
        // It is read back from tool so that the name and version below go to the table tool
        // actually holds, not to the detached one.
        poetry = tool["poetry"];
    }
    // Only a non-empty str counts as a name. None or "", as plugins passes, gives "orvane";
    // project passes its own name.
    bool named = PyUnicode_Check(folder.ptr()) && PyUnicode_GetLength(folder.ptr()) > 0;
    poetry["name"] = named ? nb::borrow(folder) : nb::object(nb::str("orvane"));
    poetry["version"] = "0.0.1";
    // This assignment is what stores a freshly made tool table in the document; without it a
    // template lacking [tool] would be written without the poetry settings.
    doc["tool"] = tool;
    write_text(ns, target, "w", ns("dumps")(doc), "utf-8");
}

void write_setup_ini(const Ns &ns, nb::handle template_dir, nb::handle working_space) {
    nb::object target = ns("join")(working_space, "setup.ini");
    // A link to nowhere holds no settings to update, and none may be written through it.
    if (is_dangling(ns, target))
        return;
    // With no setup.ini yet, the template is copied as it is. When the template is missing as
    // well, a warning is logged and no file is written.
    if (!has_entry(target)) {
        nb::object source = ns("join")(template_dir, "setup.ini");
        if (exists(ns, source)) {
            ns("shutil").attr("copy2")(source, target);
            scaffold::print_colored(ns, "BLUE", "Copied setup.ini to project.");
        } else {
            scaffold::log(ns, "warning", cat("Setup.ini template not found: ", source));
        }
        return;
    }
    nb::object config = ns("ConfigParser")();
    config.attr("read")(target, nb::arg("encoding") = "utf-8");
    if (truthy(config.attr("has_section")("project")) &&
        truthy(config.attr("has_option")("project", "name"))) {
        // Letter case alone is no reason to rewrite (and lose the file's comments).
        if (py_lower(config.attr("get")("project", "name")) == kSample)
            return;
        config.attr("set")("project", "name", kSample);
        write_config(ns, config, target, "wt", "utf-8");
        scaffold::print_colored(ns, "BLUE", "Updated project name to 'tarnwick' in setup.ini");
        return;
    }
    // Reached when the section or its name option is absent: the section is added only if missing,
    // then the name is set.
    if (!truthy(config.attr("has_section")("project")))
        config.attr("add_section")("project");
    config.attr("set")("project", "name", kSample);
    write_config(ns, config, target, "wt", "utf-8");
    scaffold::print_colored(ns, "BLUE", "Added project name 'tarnwick' to setup.ini");
}

bool create_file(const Ns &ns, nb::handle folder) {
    try {
        nb::object working_space = ns("getcwd")();
        // The template folder is <framework package>/cmd/file, looked up at call time.
        nb::object template_dir = ns("join")(scaffold::framework_dir(ns("Path")), "cmd", "file");
        nb::object join = ns("join");
        nb::object shutil = ns("shutil");

        // This step is not guarded: a failure here goes to the outer handler, skips everything
        // that follows and returns False.
        write_pyproject(ns, folder, template_dir, working_space);

        for (const char *name : kFilesToCopy) {
            nb::object source = join(template_dir, name);
            nb::object target = join(working_space, name);
            // Existing entries, dangling links included, are never overwritten, and names with no
            // template file are skipped quietly.
            if (has_entry(target) || !exists(ns, source))
                continue;
            guarded(ns, std::string("Failed to copy ") + name + ": ",
                    [&] { shutil.attr("copy2")(source, target); });
        }

        for (const char *tree : {kSample, "tarnwick2"}) {
            nb::object source = join(template_dir, tree);
            nb::object target = join(working_space, tree);
            // copytree refuses an existing target, which the has_entry check keeps it from
            // reaching.
            if (!exists(ns, source) || has_entry(target))
                continue;
            std::string quoted = std::string("'") + tree + "' folder";
            guarded(ns, "Failed to copy " + quoted + ": ", [&] {
                shutil.attr("copytree")(source, target);
                scaffold::print_colored(ns, "BLUE", "Copied " + quoted + " to project.");
            });
        }

        nb::object task_source = join(template_dir, "task.py");
        // task.py goes inside the sample folder, so it must come after the tree copy; if that
        // folder is absent, copy2 fails and guarded logs it.
        nb::object task_target = join(working_space, kSample, "task.py");
        if (exists(ns, task_source) && !has_entry(task_target)) {
            guarded(ns, "Failed to copy 'task.py': ", [&] {
                shutil.attr("copy2")(task_source, task_target);
                scaffold::print_colored(ns, "BLUE", "Copied 'task.py' to tarnwick folder.");
            });
        }

        write_setup_ini(ns, template_dir, working_space);

        for (const char *dir : {"logs", "dbs"}) {
            nb::object path = join(working_space, dir);
            if (!has_entry(path))
                ns("makedirs")(path, nb::arg("exist_ok") = true);
        }

        // The banner is shown only when every earlier step has run, whether or not a guarded copy
        // failed.
        ns("welcome")();
        return true;
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        scaffold::log(ns, "error", cat("Error during file creation: ", e.value()));
        return false;
    }
}

void body(nb::module_ &m) {
    bind_from(m, "os.path", "join");
    bind_from(m, "os.path", "exists");
    bind_from(m, "os", "makedirs");
    bind_from(m, "os", "getcwd");
    bind_import(m, "shutil");
    bind_from(m, "pathlib", "Path");
    bind_from(m, "tomlkit", "parse");
    bind_from(m, "tomlkit", "dumps");
    bind_from(m, "orvane_cmd.welcome", "welcome");
    bind_import(m, "logging");
    bind_import(m, "colorama");
    bind_from(m, "colorama", "Fore");
    bind_from(m, "colorama", "Style");
    bind_from(m, "configparser", "ConfigParser");
    // colorama.init runs once, at module import, before any coloured notice is printed.
    m.attr("colorama").attr("init")();
    Ns ns(m);

    m.doc() = "Lays down a workspace from the framework's template folder.";
    // A call with no argument passes "", which names the pyproject entry "orvane".
    m.def("create_file", [ns](nb::object folder) { return create_file(ns, folder); },
          nb::arg("folder").none() = "",
          nb::sig("def create_file(folder: str | None = '') -> bool"),
          "Lay down the workspace in the current folder; True when the layout ran to its end.");
}

}  // namespace

ORVANE_SUBMODULE(init, body);
