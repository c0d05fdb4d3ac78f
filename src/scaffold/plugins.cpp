// orvane_cmd.plugins: creates a plugin package with its app module inside a workspace.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// For a plugin named myplug this yields a version() that runs "from myplug import __version__" and
// returns __version__.version().
std::string init_text(const std::string &name) {
    return "def version():\n"
           "    from " + name + " import __version__\n"
           "    return __version__.version()\n";
}

void plugins(const Ns &ns) {
    nb::object os = ns("os");
    nb::object join = os.attr("path").attr("join");
    nb::object argv = ns("sys").attr("argv");
    if (nb::len(argv) < 3) {
        print(ns, "Please enter your plugins name");
        return;
    }
    nb::object name = argv[2];
    // The name becomes a package that `version()` imports by name.
    if (!is_plain_identifier(name)) {
        print(ns, "Invalid plugins name. Please enter a valid plugins name.");
        return;
    }
    nb::object plugin_dir = join(os.attr("getcwd")(), name);
    // An installed distribution of the same name would be shadowed by the folder.
    if (truthy(os.attr("path").attr("exists")(plugin_dir)) ||
        scaffold::is_installed_name(ns, name)) {
        print(ns, "Plugins directory already exists");
        return;
    }
    // There is no exist_ok here; the folder was checked absent just above.
    os.attr("makedirs")(plugin_dir);
    nb::object cmd_dir = scaffold::framework_dir(ns("pathlib").attr("Path")) / nb::str("cmd");
    nb::object template_dir = cmd_dir / nb::str("file");
    nb::object copy2 = ns("shutil").attr("copy2");

    copy2(join(template_dir, "__version__.py"), join(plugin_dir, "__version__.py"));
    // The package's __init__.py is generated rather than copied, so its import names this plugin.
    write_text(ns, join(plugin_dir, "__init__.py"), "w", py_str(init_text(str_of(name))), nullptr);

    nb::object conf = join(plugin_dir, "orvaneconf.ini");
    copy2(join(template_dir, "orvaneconf.ini"), conf);
    nb::object config = ns("configparser").attr("ConfigParser")();
    config.attr("read")(conf, nb::arg("encoding") = "utf-8");
    // The template's orvaneconf.ini must carry a [mode] section, since ConfigParser.set raises
    // without one; the mode is forced to "plugins" whatever the template says.
    config.attr("set")("mode", "name", "plugins");
    write_config(ns, config, conf, "wt", nullptr);

    // Reports its own outcome; the plugin goes on either way.
    ns("create_file")("");
    // The app skeleton is merged into the plugin folder. Its apps.py must be there, since remove
    // raises otherwise; it is then replaced by one generated for this plugin's name.
    ns("copy_files")(join(cmd_dir, "extends"), plugin_dir);
    nb::object apps_py = join(plugin_dir, "apps.py");
    os.attr("remove")(apps_py);
    ns("create_plugins_apps_py")(apps_py, name);
    print(ns, cat("Initialized plugins workspace ", name));
}

void body(nb::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_import(m, "shutil");
    bind_import(m, "pathlib");
    bind_import(m, "configparser");
    bind_import(m, "importlib.metadata");
    bind_from(m, "orvane_cmd.init", "create_file");
    bind_from(m, "orvane_cmd.copyfile", "copy_files");
    bind_from(m, "orvane_cmd.changeapps", "create_plugins_apps_py");
    Ns ns(m);

    m.doc() = "The plugin command: a plugin package with its app module inside a workspace.";
    m.def("plugins", [ns](nb::object) { plugins(ns); }, nb::arg("folder").none(),
          nb::sig("def plugins(folder: str | None) -> None"),
          "Create the plugin package named by sys.argv[2] in the current folder.");
}

}  // namespace

ORVANE_SUBMODULE(plugins, body);
