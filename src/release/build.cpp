// orvane_cmd.build: the build command and its driver steps.
#include "release/build.hpp"
#include "core/pyio.hpp"

#include "core/launcher_meta.hpp"
#include "core/walk.hpp"

namespace orvane::build {
namespace {

// Returns os.environ.get(name), so an unset variable comes back as None. truthy treats None as
// false, and py_eq never finds it equal to "true".
nb::object env_get(const Ns &ns, const char *name) {
    return ns("os").attr("environ").attr("get")(name);
}

// Puts the current folder first on sys.path so that the workspace's own discovered_apps module is
// found before any other. The folder is left on sys.path afterwards.
void generate_apps_json(const Ns &ns) {
    nb::object cwd = ns("os").attr("getcwd")();
    nb::object sys = ns("sys");
    sys.attr("path").attr("insert")(0, cwd);
    nb::object main = import_from("discovered_apps", "main");
    nb::object kept = sys.attr("argv");
    sys.attr("argv") = kept[nb::slice(nb::none(), nb::int_(1), nb::none())];
    // A failing main leaves sys.argv reduced, as a plain call sequence would.
    main(cwd);
    sys.attr("argv") = kept;
    print(ns, "[builder] apps.json generated");
}

nb::tuple get_platform(const Ns &ns) {
    nb::object platform = ns("platform");
    std::string system = str_of(platform.attr("system")());
    std::string machine = str_of(platform.attr("machine")().attr("lower")());
    const char *os_label, *display, *icon;
    if (system == "Windows") {
        os_label = "windows", display = "Windows", icon = "--windows-icon-from-ico=logo.ico";
    } else if (system == "Darwin") {
        os_label = "macos", display = "macOS", icon = "--macos-app-icon=logo.icns";
    } else {
        os_label = "linux", display = "Linux", icon = "--linux-icon=logo.png";
    }
    // machine is lowercased first, so "ARM64" and "aarch64" both give "arm64". Everything else,
    // for example "x86_64" or "i386", gives "x64".
    const char *arch = (machine == "arm64" || machine == "aarch64") ? "arm64" : "x64";
    return nb::make_tuple(nb::str(os_label), nb::str(arch), nb::str(display), nb::str(icon));
}

// A process matches when its lowercased name starts with the lowercased app name. A process that
// reports no name is compared as the empty text.
void kill_app_process(const Ns &ns, nb::handle app_name) {
    nb::object psutil = import_module("psutil");
    nb::object target = app_name.attr("lower")();
    // The builder (and whatever started it) may itself carry a name that
    // begins with the application's; killing it would end the build.
    nb::object os = ns("os");
    nb::object own = os.attr("getpid")(), parent = os.attr("getppid")();
    nb::list attrs;
    attrs.append(nb::str("pid"));
    attrs.append(nb::str("name"));
    // Passing attrs makes psutil fill proc.info with only the pid and name entries, which are the
    // two read below.
    for (nb::handle proc : psutil.attr("process_iter")(attrs)) {
        nb::object info = proc.attr("info");
        nb::object raw = info.attr("get")("name");
        nb::object name = truthy(raw) ? raw.attr("lower")() : nb::str("");
        nb::object pid = info.attr("get")("pid");
        if (!truthy(name.attr("startswith")(target)))
            continue;
        if (py_eq(pid, own) || py_eq(pid, parent))
            continue;
        // A failed kill, for example of a process that has already exited or one that needs more
        // rights, is reported and the loop moves to the next process. Errors for which
        // is_exception is false are rethrown.
        try {
            proc.attr("kill")();
            print(ns, pyfmt("[builder] killed leftover process: %S (PID %S)", name.ptr(), pid.ptr()));
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            print(ns, pyfmt("[builder] failed to kill process %S: %S", name.ptr(), e.value().ptr()));
        }
    }
}

// The compiler leaves build/<app>.dist, or build/<app>.app as a bundle. Either one becomes
// build/<folder>, for example build/Demo.dist becomes build/Demo-1.0-Linux.
void rename_dist_folder(const Ns &ns, nb::handle app_name, nb::handle folder_name) {
    nb::object os = ns("os"), shutil = ns("shutil");
    nb::object path = os.attr("path");
    nb::str src = pyfmt("build/%S.dist", app_name.ptr());
    nb::str dst = pyfmt("build/%S", folder_name.ptr());
    // Any earlier output is deleted first, because shutil.move into an existing directory would
    // put the source inside it instead of replacing it.
    if (truthy(path.attr("exists")(dst)))
        shutil.attr("rmtree")(dst);
    nb::str app = pyfmt("build/%S.app", app_name.ptr());
    // The .dist folder is checked before the .app bundle, so when both exist only the .dist folder
    // is moved.
    if (truthy(path.attr("isdir")(src))) {
        shutil.attr("move")(src, dst);
        print(ns, pyfmt("[builder] renamed: %U -> %U", src.ptr(), dst.ptr()));
    } else if (truthy(path.attr("isdir")(app))) {
        shutil.attr("move")(app, dst);
        print(ns, pyfmt("[builder] renamed (.app): %U -> %U", app.ptr(), dst.ptr()));
    } else {
        print(ns, pyfmt("[builder] warning: neither %U nor .app bundle exists", src.ptr()));
    }
    // node_modules folders are development leftovers of web front ends; they
    // never ship. Removing one prunes the walk below it.
    walk::walk(fs_path(dst), [&](const std::string &dir, std::vector<std::string> &dirs,
                                 std::vector<std::string> &) {
        // At most one entry per directory can be named node_modules. The break also matters
        // because erase invalidates the iterator.
        for (auto it = dirs.begin(); it != dirs.end(); ++it) {
            if (*it != "node_modules")
                continue;
            // The walk works on byte paths; the path is decoded with the file-system encoding so
            // that shutil and the message get Python text.
            nb::str gone = py_fsdecode(dir + "/node_modules");
            shutil.attr("rmtree")(gone);
            print(ns, pyfmt("[builder] removed: %U", gone.ptr()));
            dirs.erase(it);
            break;
        }
    });
}

// The arithmetic is done on Python numbers. Example: 125.37 s elapsed gives mins 2.0 and secs
// 5.37, printed as "2 min 5.4 sec". PyNumber_Long turns 2.0 into 2 so the minutes print without
// ".0".
void print_elapsed(const Ns &ns, nb::handle start) {
    nb::object now = ns("time").attr("time")();
    nb::object e = check(PyNumber_Subtract(now.ptr(), start.ptr()));
    nb::object sixty = nb::int_(60);
    nb::object mins = check(PyNumber_FloorDivide(e.ptr(), sixty.ptr()));
    nb::object secs = check(PyNumber_Remainder(e.ptr(), sixty.ptr()));
    nb::object whole = check(PyNumber_Long(mins.ptr()));
    nb::object secs_text = nb::str("{:.1f}").attr("format")(secs);
    print(ns, pyfmt("\n[builder] total build time: %S min %U sec", whole.ptr(), secs_text.ptr()));
}

// Each step is called by name through ns instead of directly, so a function rebound on the module
// is the one that runs. If any step raises, the later steps are skipped.
void build_steps(const Ns &ns) {
    nb::object os = ns("os");
    // GITHUB_ACTIONS must be exactly "true". Either Gitee variable only has to be non-empty.
    bool ci = py_eq(env_get(ns, "GITHUB_ACTIONS"), nb::str("true")) ||
              truthy(env_get(ns, "GITEE_PIPELINE_NAME")) || truthy(env_get(ns, "GITEE_REPO"));
    nb::object key;
    if (ci) {
        key = env_get(ns, "COMMUNITY_KEY");
        // In CI a missing or empty key stops the build before any file is touched.
        if (!truthy(key)) {
            const char *msg = "[builder] COMMUNITY_KEY is not set; a CI build needs it";
            print(ns, msg);
            raise(PyExc_RuntimeError, msg);
        }
    } else {
        // Outside CI the key is the first item that encrypt_info() returns.
        key = ns("encrypt_info")()[0];
    }
    nb::dict record;
    record["COMMUNITY_KEY"] = key;

    // builder.toml is read before apps.json is generated or any file is copied, so an unparsable
    // file fails the build early.
    nb::object config = ns("load_config")();

    nb::object app = env_get(ns, "APP_NAME"), version = env_get(ns, "BASE_VERSION");
    // APP_NAME and BASE_VERSION are used only as a pair. If either is unset or empty, both are
    // taken from launcher.py.
    if (!(truthy(app) && truthy(version))) {
        nb::object meta = ns("read_launcher_meta")();
        app = meta[0];
        version = meta[1];
    }
    print(ns, pyfmt("[builder] app: %S  version: %S", app.ptr(), version.ptr()));
    ns("generate_apps_json")();

    nb::object labels = ns("get_platform")();
    nb::object os_label = labels[0], arch = labels[1], display = labels[2], icon = labels[3];
    // Example: app "Demo", version "1.2.0" on Windows gives "Demo-1.2.0-Windows".
    nb::str folder = pyfmt("%S-%S-%S", app.ptr(), version.ptr(), display.ptr());
    print(ns, pyfmt("[builder] platform: %S (%S/%S)", display.ptr(), os_label.ptr(), arch.ptr()));

    nb::str entry = pyfmt("%S.py", app.ptr());
    // The copy is named <app>.py, which is the script name that build_compiler_args passes to the
    // compiler.
    ns("shutil").attr("copy")("launcher.py", entry);

    nb::object environ = os.attr("environ");
    nb::object cwd = os.attr("getcwd")();
    // The separator matches os.pathsep. Example: cwd /work gives PYTHONPATH "/work:/work/orvane".
    // These variables reach the compiler because run_compiler copies os.environ.
    const char *sep = str_of(os_label) == "windows" ? ";" : ":";
    environ["DJANGO_SETTINGS_MODULE"] = nb::str("orvane.server.server.settings");
    environ["RUN_MAIN"] = nb::str("true");
    environ["PYTHONPATH"] = pyfmt("%U%s%U/orvane", cwd.ptr(), sep, cwd.ptr());
    environ["PYTHONIOENCODING"] = nb::str("utf-8");

    nb::object args = ns("build_compiler_args")(app, version, os_label, icon, config);
    ns("run_compiler")(args);
    // Leftover processes are ended after compiling and before the output folder is moved and
    // hashed.
    ns("kill_app_process")(app);
    ns("rename_dist_folder")(app, folder);
    ns("generate_manifest")(app, version, os_label, arch, folder);

    if (truthy(os.attr("path").attr("exists")(entry)))
        os.attr("remove")(entry);

    // build.json is written after generate_manifest has walked the folder, so it is never listed
    // in the manifest.
    nb::str record_path = pyfmt("build/%U/build.json", folder.ptr());
    with_open(ns, record_path, "w", "utf-8", [&](nb::handle f) {
        // ensure_ascii=False keeps non-ASCII characters literal; the file is opened as UTF-8 to
        // take them.
        ns("json").attr("dump")(record, f, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false);
    });
    print(ns, pyfmt("[builder] build.json: %U", record_path.ptr()));
    print(ns, "\n[builder] build complete!");
    print(ns, pyfmt("[builder] output dir: build/%U", folder.ptr()));
    print(ns, pyfmt("[builder] manifest: build/manifest-%S-%S.json", os_label.ptr(), arch.ptr()));
}

// Any exception, not only a Python one, still gets the timing line before it is rethrown.
void build(const Ns &ns) {
    nb::object start = ns("time").attr("time")();
    try {
        build_steps(ns);
    } catch (...) {
        // The elapsed-time line closes every build; the build's own error
        // still reaches the caller unchanged.
        print_elapsed(ns, start);
        throw;
    }
    print_elapsed(ns, start);
}

}  // namespace

// Each lambda captures ns by value, so the bound functions keep their own copy after this call
// returns.
void define_driver(nb::module_ &m, const Ns &ns) {
    m.def("build", [ns]() { build(ns); }, nb::sig("def build() -> None"),
          "Compile the workspace in the current folder into an application under build/.");
    m.def("read_launcher_meta", []() { return read_launcher_meta(); },
          nb::sig("def read_launcher_meta() -> tuple[str, str]"),
          "The (app_name, version) pair that launcher.py in the current folder assigns.");
    m.def("generate_apps_json", [ns]() { generate_apps_json(ns); },
          nb::sig("def generate_apps_json() -> None"),
          "Have the workspace's discovered_apps module write apps.json.");
    m.def("get_platform", [ns]() { return get_platform(ns); },
          nb::sig("def get_platform() -> tuple[str, str, str, str]"),
          "The running system's (OS label, arch label, display label, icon option).");
    // .none() lets None through to the C++ side, where it fails at the first attribute access, as
    // the Python function would.
    m.def("kill_app_process", [ns](nb::object app_name) { kill_app_process(ns, app_name); },
          nb::arg("app_name").none(), nb::sig("def kill_app_process(app_name: str) -> None"),
          "Kill every running process whose name begins with the application's.");
    m.def("rename_dist_folder",
          [ns](nb::object app_name, nb::object folder_name) {
              rename_dist_folder(ns, app_name, folder_name);
          },
          nb::arg("app_name").none(), nb::arg("folder_name").none(),
          nb::sig("def rename_dist_folder(app_name: str, folder_name: str) -> None"),
          "Make the compiler's output build/<folder_name>, without node_modules folders.");
}

void body(nb::module_ &m) {
    m.doc() = "Build a workspace into a standalone application with its update manifest.";
    // The modules are bound as attributes of this module, so ns("os") and the other lookups
    // resolve to them.
    for (const char *name : {"os", "sys", "json", "time", "shutil", "platform", "subprocess"})
        bind_import(m, name);
    bind_import(m, "tomlkit");
    bind_from(m, "orvane_token", "encrypt_info");
    Ns ns(m);
    define_compiler(m, ns);
    define_manifest(m, ns);
    define_driver(m, ns);
}

}  // namespace orvane::build

ORVANE_SUBMODULE(build, orvane::build::body);
