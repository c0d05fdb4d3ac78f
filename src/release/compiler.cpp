// orvane_cmd.build: builder.toml, the compiler's argument list and the compiler run.
#include "release/build.hpp"
#include "core/pyio.hpp"

namespace orvane::build {
namespace {

// These are exported as DEFAULT_INCLUDE_PACKAGES. Each entry becomes both an --include-package and
// an --include-package-data option.
const char *const kIncludePackages[] = {
    "orvane",       "django",        "fastapi",         "flask",          "orjson",
    "uvicorn",      "pandas",        "openpyxl",        "watchdog",       "tomlkit",
    "psutil",       "xlsxwriter",    "requests",        "httptools",      "aiofiles",
    "starlette",    "orvane_asgi",   "orvane_message",  "orvane_token",   "django_filters",
    "rest_framework", "rest_framework_csv", "django_apscheduler", "corsheaders", "tarnwick",
    "PIL",
};
const char *const kIncludeModules[] = {"django.core.management", "orvane_cmd"};
const char *const kNofollowImportTo[] = {
    "pandas.tests", "django.test", "rest_framework.tests", "IPython", "pytest", "unittest",
    "node_modules",
};
// Each entry has the form "source=destination", with the source path relative to the current
// folder.
const char *const kIncludeDataFiles[] = {
    ".gitignore=.gitignore",
    "setup.ini=setup.ini",
    "splash.png=splash.png",
    "apps.json=apps.json",
    "tarnwick/server.py=tarnwick/server.py",
    "tarnwick/receiver.py=tarnwick/receiver.py",
    "tarnwick/files.py=tarnwick/files.py",
    "tarnwick/task.py=tarnwick/task.py",
};

// N is deduced from the array, so the list always has exactly the array's entries.
template <size_t N>
nb::list py_list(const char *const (&items)[N]) {
    nb::list out;
    for (const char *s : items)
        out.append(nb::str(s));
    return out;
}

// f"{prefix}{value}": the value's plain text form, as format() gives it.
nb::str with_prefix(const char *prefix, nb::handle value) {
    // PyObject_Format with no spec is format(value, ""). For example the int 7 gives "7", and a
    // str is returned unchanged.
    nb::object text = check(PyObject_Format(value.ptr(), nullptr));
    return pyfmt("%s%U", prefix, text.ptr());
}

// A missing builder.toml gives an empty dict, and so does a file with no [build] table.
nb::object load_config(const Ns &ns) {
    nb::object os = ns("os");
    nb::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "builder.toml");
    if (!truthy(os.attr("path").attr("exists")(path)))
        return nb::dict();
    nb::object text;
    with_open(ns, path, "r", "utf-8", [&](nb::handle f) { text = f.attr("read")(); });
    nb::object doc = ns("tomlkit").attr("parse")(text);
    return doc.attr("get")("build", nb::dict());
}

nb::list build_compiler_args(const Ns &ns, nb::handle app_name, nb::handle version,
                             nb::handle os_label, nb::handle icon_arg, nb::handle config) {
    nb::object count = ns("os").attr("cpu_count")();
    // os.cpu_count() may return None, and 4 is assumed then. jobs is one less, but at least 1: 8
    // CPUs give 7, 1 gives 1, None gives 3.
    long cpus = count.is_none() ? 4 : nb::cast<long>(count);
    long jobs = cpus - 1 < 1 ? 1 : cpus - 1;

    // Extras come after every default and never repeat an entry already taken.
    auto merged = [&](const char *defaults_name, const char *extra_key) {
        // The DEFAULT_* list is read from the module when the call runs and then copied, so
        // appending never changes the module's list.
        nb::list result = check<nb::list>(PySequence_List(ns(defaults_name).ptr()));
        // Example: defaults ["a","b"] with extras ["b","c","c"] give ["a","b","c"]. An unhashable
        // extra makes the set test raise TypeError.
        nb::object seen = check(PySet_New(result.ptr()));
        nb::object extra = config.attr("get")(extra_key, nb::list());
        for (nb::handle item : extra) {
            if (!check(PySet_Contains(seen.ptr(), item.ptr()))) {
                result.append(item);
                check(PySet_Add(seen.ptr(), item.ptr()));
            }
        }
        return result;
    };

    nb::list args;
    // This first item is never run: run_compiler shows and executes only args[1:].
    args.append(nb::str("Orvane"));
    // The script name is "<app>.py", the same name that build_steps gives its copy of launcher.py.
    args.append(pyfmt("%U.py", with_prefix("", app_name).ptr()));
    args.append(nb::str("--mode=standalone"));
    args.append(nb::str("--assume-yes-for-downloads"));
    args.append(nb::str("--show-progress"));
    args.append(nb::str("--lto=yes"));
    args.append(with_prefix("--jobs=", nb::int_(jobs)));
    args.append(nb::str("--company-name=Orvane"));
    args.append(with_prefix("--product-name=", app_name));
    args.append(nb::str("--file-description=No-environment delivery tool for Python apps Compile to "
                        "binary \u00b7 Cross-platform \u00b7 Incremental updates \u00b7 Source code "
                        "protection"));
    args.append(with_prefix("--file-version=", version));
    args.append(with_prefix("--product-version=", version));
    args.append(with_prefix("--copyright=Copyright (c) 2020 ", app_name));
    // icon_arg is added as given, for example "--linux-icon=logo.png".
    args.append(with_prefix("", icon_arg));
    args.append(nb::str("--enable-plugin=tk-inter"));
    args.append(nb::str("--module-parameter=django-settings-module=orvane.server.server.settings"));
    args.append(nb::str("--output-dir=build"));

    // An os_label that is not a str adds no platform options instead of raising an error.
    std::string label = nb::isinstance<nb::str>(os_label) ? str_of(os_label) : std::string();
    if (label == "windows") {
        args.append(nb::str("--windows-console-mode=disable"));
    } else if (label == "macos") {
        args.append(with_prefix("--macos-app-name=", app_name));
        args.append(with_prefix("--macos-app-version=", version));
        args.append(with_prefix("--macos-signed-app-name=", app_name));
        args.append(nb::str("--macos-app-console-mode=disable"));
    }
    // Each package adds two options, --include-package then --include-package-data.
    for (nb::handle p : merged("DEFAULT_INCLUDE_PACKAGES", "include_packages")) {
        args.append(with_prefix("--include-package=", p));
        args.append(with_prefix("--include-package-data=", p));
    }
    for (nb::handle p : merged("DEFAULT_INCLUDE_MODULES", "include_modules"))
        args.append(with_prefix("--include-module=", p));
    for (nb::handle p : merged("DEFAULT_NOFOLLOW_IMPORT_TO", "nofollow_import_to"))
        args.append(with_prefix("--nofollow-import-to=", p));
    for (nb::handle p : merged("DEFAULT_INCLUDE_DATA_FILES", "include_data_files"))
        args.append(with_prefix("--include-data-file=", p));
    return args;
}

void run_compiler(const Ns &ns, nb::handle args) {
    // Dropping item 0 leaves only real options and the script name.
    nb::object rest = args[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object joined = nb::str(" ").attr("join")(rest);
    print(ns, pyfmt("[builder] Orvane args: %U", joined.ptr()));

    nb::object sys = ns("sys");
    nb::object subprocess = ns("subprocess");
    nb::list cmd;
    // The compiler runs as a module of the same interpreter that runs the builder.
    cmd.append(sys.attr("executable"));
    cmd.append(nb::str("-m"));
    cmd.append(nb::str("nuitka"));
    for (nb::handle a : rest)
        cmd.append(a);
    // The copy carries the DJANGO_SETTINGS_MODULE, PYTHONPATH and other values that build_steps
    // set.
    nb::object env = ns("os").attr("environ").attr("copy")();
    // Text mode through Popen itself: the default encoding, replacement of
    // undecodable bytes and universal newlines are exactly Python's.
    nb::object proc = subprocess.attr("Popen")(
        cmd, nb::arg("stdout") = subprocess.attr("PIPE"), nb::arg("stderr") = subprocess.attr("STDOUT"),
        nb::arg("text") = true, nb::arg("bufsize") = 1, nb::arg("errors") = "replace",
        nb::arg("env") = env);
    try {
        // With line buffering each line is shown as soon as it arrives. Every line keeps its own
        // newline, which is why end="" is used. closing closes the pipe when the loop ends.
        closing(proc.attr("stdout"), [&](nb::handle out) {
            for (nb::handle line : out) {
                nb::object shown =
                    line.attr("replace")("Nuitka", "Orvane").attr("replace")("NUITKA", "ORVANE");
                ns("print")(shown, nb::arg("end") = "");
            }
        });
    } catch (nb::python_error &) {
        // As leaving a with-block would: the pipe is closed, the child reaped.
        try {
            // Errors from wait are swallowed so that the original streaming error is the one that
            // propagates.
            proc.attr("wait")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    nb::object code = proc.attr("wait")();
    // Any exit status other than 0 raises, for example "exit code: 2". On POSIX a child killed by
    // a signal reports a negative code.
    if (!py_eq(code, nb::int_(0)))
        raise(PyExc_RuntimeError, "Orvane compilation failed, exit code: " + str_of(code));
}

}  // namespace

void define_compiler(nb::module_ &m, const Ns &ns) {
    // The constants are set as module attributes because merged reads them by name when the
    // arguments are built.
    m.attr("DEFAULT_INCLUDE_PACKAGES") = py_list(kIncludePackages);
    m.attr("DEFAULT_INCLUDE_MODULES") = py_list(kIncludeModules);
    m.attr("DEFAULT_NOFOLLOW_IMPORT_TO") = py_list(kNofollowImportTo);
    m.attr("DEFAULT_INCLUDE_DATA_FILES") = py_list(kIncludeDataFiles);

    m.def("load_config", [ns]() { return load_config(ns); },
          nb::sig("def load_config() -> dict"),
          "The [build] table of builder.toml in the current folder, or an empty mapping.");
    // .none() on each argument lets None reach build_compiler_args, which fails on it where the
    // Python version would.
    m.def("build_compiler_args",
          [ns](nb::object app_name, nb::object version, nb::object os_label, nb::object icon_arg,
               nb::object config) {
              return build_compiler_args(ns, app_name, version, os_label, icon_arg, config);
          },
          nb::arg("app_name").none(), nb::arg("version").none(), nb::arg("os_label").none(),
          nb::arg("icon_arg").none(), nb::arg("config").none(),
          nb::sig("def build_compiler_args(app_name: str, version: str, os_label: str, "
                  "icon_arg: str, config: dict) -> list[str]"),
          "The compiler's argument list: the defaults, then the configuration's extras.");
    m.def("run_compiler", [ns](nb::object args) { run_compiler(ns, args); },
          nb::arg("args").none(), nb::sig("def run_compiler(args: list[str]) -> None"),
          "Run the compiler on args[1:], streaming its output; RuntimeError when it fails.");
}

}  // namespace orvane::build
