// orvane_cmd.changeapps: writers of the apps.py configuration module of project and plugin apps.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Refuses with a ValueError that names the role and the quoted value.
void require_identifier(nb::handle value, const char *what) {
    // The text goes into Python source as a module path and a class name.
    if (!is_plain_identifier(value))
        raise(PyExc_ValueError, std::string("Invalid ") + what + " " + repr_of(str_of(value)) +
                                    ": it must be a Python identifier that is not a keyword");
}

// app is the package and name the app inside it, so app tarnwick, name blog and stem Blog give
// class BlogConfig with name 'tarnwick.blog'. ready() registers an example interval job that runs
// every minute; get_or_create keeps repeated loads from adding it twice, and the bare except lets
// the app load even when that registration fails.
std::string project_apps_text(const std::string &app, const std::string &name,
                              const std::string &stem) {
    return "from django.apps import AppConfig\n"
           "\n"
           "ARGS_MAP = {\n"
           "    'cron': ['year', 'month', 'day', 'week', 'day_of_week', 'hour', 'minute', "
           "'second', 'start_date', 'end_date', 'timezone'],\n"
           "    'interval': ['weeks', 'days', 'hours', 'minutes', 'seconds', 'start_date', "
           "'end_date', 'timezone'],\n"
           "    'date': ['run_date', 'timezone']\n"
           "}\n"
           "\n"
           "class " + stem + "Config(AppConfig):\n"
           "    name = '" + app + "." + name + "'\n"
           "\n"
           "    def ready(self):\n"
           "        from orvane.server.core.signal import orvane_signals, orvane_data_signals\n"
           "        from orvane.server.core.models import JobList\n"
           "        import json\n"
           "\n"
           "        try:\n"
           "            JobList.objects.get_or_create(\n"
           "                job_id='example_job',\n"
           "                defaults={\n"
           "                    'module_name': 'tarnwick.task',\n"
           "                    'func_name': 'example_job',\n"
           "                    'trigger': 'interval',\n"
           "                    'configuration': json.dumps({'minutes': 1}),\n"
           "                    'description': 'Example scheduled task - Executed once every 1 minute',\n"
           "                    'type': True,\n"
           "                }\n"
           "            )\n"
           "        except:\n"
           "            pass\n";
}

// A plugin is a top-level package, so its app label is the package name itself.
// Its handlers live in an optional `signals` module; connecting them is all that
// loading the app has to do, and a plugin without one loads as well.
std::string plugin_apps_text(const std::string &name, const std::string &stem) {
    // For name shop with stem Shop, the text declares ShopConfig with name 'shop'.
    return "from importlib import import_module\n"
           "from importlib.util import find_spec\n"
           "\n"
           "from django.apps import AppConfig\n"
           "\n"
           "\n"
           "class " + stem + "Config(AppConfig):\n"
           "    name = '" + name + "'\n"
           "\n"
           "    def ready(self):\n"
           "        if find_spec(self.name + '.signals') is not None:\n"
           "            import_module(self.name + '.signals')\n";
}

// Both names are checked before anything is written, so a refused name leaves path untouched; a
// valid call overwrites any file already at path.
void create_project_apps_py(const Ns &ns, nb::handle path, nb::handle app, nb::handle name) {
    // The package name goes into the generated name attribute, so it needs the same check as the
    // app name.
    require_identifier(app, "package name");
    require_identifier(name, "app name");
    std::string text = project_apps_text(str_of(app), str_of(name), py_capitalize(name));
    write_text(ns, path, "w", py_str(text), nullptr);

    // Imported at call time, so the discovery module is loaded only when a project app is written.
    nb::object discover = import_from("orvane.cmd.file.discovered_apps", "main");
    nb::object sys = ns("sys");
    // The full argv is kept here and put back at 576, once discovery has returned.
    nb::object kept = sys.attr("argv");
    // Discovery parses the command line of its own; it must see no command words.
    sys.attr("argv") = kept[nb::slice(nb::none(), nb::int_(1), nb::none())];
    // The app sits in <workspace>/<package>/<app>/apps.py.
    nb::object workspace = ns("Path")(path).attr("parent").attr("parent").attr("parent");
    // For path ws/tarnwick/blog/apps.py, three parent steps give ws, which is passed on as a
    // string.
    discover(nb::str(workspace));
    sys.attr("argv") = kept;
}

// Same check and write as the project writer, but with no job registration and no discovery step.
void create_plugins_apps_py(const Ns &ns, nb::handle path, nb::handle name) {
    require_identifier(name, "plugin name");
    std::string text = plugin_apps_text(str_of(name), py_capitalize(name));
    write_text(ns, path, "w", py_str(text), nullptr);
}

void body(nb::module_ &m) {
    // sys and Path are bound on the module so ns can resolve them inside the writers.
    bind_import(m, "sys");
    bind_from(m, "pathlib", "Path");
    Ns ns(m);

    m.doc() = "Writers of the apps.py configuration module of project and plugin apps.";
    // The .none() arguments let None reach the writers, so their own checks decide how such a
    // value is refused.
    m.def("create_project_apps_py",
          [ns](nb::object path, nb::object app, nb::object name) {
              create_project_apps_py(ns, path, app, name);
          },
          nb::arg("path").none(), nb::arg("app").none(), nb::arg("name").none(),
          nb::sig("def create_project_apps_py(path: str, app: str, name: str) -> None"),
          "Write the configuration module of app name in package app to path, then refresh "
          "the workspace's apps.json.");
    // Writes the plugin's file and nothing else; no apps.json refresh follows.
    m.def("create_plugins_apps_py",
          [ns](nb::object path, nb::object name) { create_plugins_apps_py(ns, path, name); },
          nb::arg("path").none(), nb::arg("name").none(),
          nb::sig("def create_plugins_apps_py(path: str, name: str) -> None"),
          "Write the configuration module of the plugin name to path.");
}

}  // namespace

ORVANE_SUBMODULE(changeapps, body);
