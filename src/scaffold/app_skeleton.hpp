// The app commands' common road: checks, skeleton copy and generated apps.py inside the sample project.
#pragma once

#include "scaffold/scaffold.hpp"

#include <optional>

namespace orvane::scaffold {

struct NewApp {
    nb::object name;    // the app name, as given on the command line
    nb::object folder;  // <workspace>/tarnwick/<name>
};

// Adds an app built from the framework's `skeleton` folder to the sample
// project; prints the refusal and returns nothing when the command stops early.
inline std::optional<NewApp> make_app(const Ns &ns, const char *skeleton) {
    nb::object os = ns("os");
    nb::object join = os.attr("path").attr("join");
    nb::object argv = ns("sys").attr("argv");
    if (nb::len(argv) < 3) {
        print(ns, "Please enter your app name");
        return std::nullopt;
    }
    nb::object name = argv[2];
    // `orvane` would shadow the framework package inside the project.
    bool reserved = PyUnicode_Check(name.ptr()) && str_of(name) == "orvane";
    if (reserved || !is_plain_identifier(name)) {
        print(ns, "Invalid app name. Please enter a valid app name.");
        return std::nullopt;
    }
    nb::object cmd_dir = framework_dir(ns("pathlib").attr("Path")) / nb::str("cmd");
    nb::object project_dir = join(os.attr("getcwd")(), "tarnwick");
    nb::object config = ns("configparser").attr("ConfigParser")();
    config.attr("read")(join(project_dir, "orvaneconf.ini"), nb::arg("encoding") = "utf-8");
    if (str_of(config.attr("get")("mode", "name")) != "project") {
        print(ns, "Invalid project mode. Please create a new project or switch to project mode.");
        return std::nullopt;
    }
    nb::object app_dir = join(project_dir, name);
    if (truthy(os.attr("path").attr("exists")(app_dir))) {
        print(ns, "App directory already exists");
        return std::nullopt;
    }
    os.attr("makedirs")(app_dir);
    ns("copy_files")(join(cmd_dir, skeleton), app_dir);
    // The skeleton's own apps.py is a placeholder; the generated one names this app.
    nb::object apps_py = join(app_dir, "apps.py");
    os.attr("remove")(apps_py);
    ns("create_project_apps_py")(apps_py, "tarnwick", name);
    return NewApp{name, app_dir};
}

inline void bind_app_imports(nb::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_import(m, "pathlib");
    bind_import(m, "configparser");
    bind_from(m, "orvane_cmd.copyfile", "copy_files");
    bind_from(m, "orvane_cmd.changeapps", "create_project_apps_py");
}

}  // namespace orvane::scaffold
