// orvane_cmd.setup: the packaging script that wheels the prebuilt single-file extension.
#include "core/core.hpp"

#include <string>

namespace {
namespace nb = nanobind;
using namespace orvane;

// Glob pattern looked up under HERE/build; the first file glob returns for it becomes the
// extension's only source.
constexpr const char *kCompiledPattern = "orvane_cmd*.so";

// Serves as both the docstring and the description of the generated command class.
constexpr const char *kWhyNoCompile =
    "Copy the prebuilt orvane_cmd extension into place. The base command's run and "
    "extension build expect sources to compile and may skip an extension whose sources "
    "list an already built module file, which would leave the package without it.";

// shutil.copy2 onto a new file beside dest, then renamed over it. Writing into
// dest itself would change a file the running interpreter may have mapped (an
// in-place build run from the folder it loaded the extension from), and it
// crashes on the spot.
void replace_with_copy(const Ns &ns, nb::handle src, nb::handle dest, nb::handle folder) {
    nb::object os = ns("os");
    // mkstemp gives a descriptor and a path; creating the temporary in dest's own folder keeps the
    // os.replace below a rename inside one directory.
    nb::object made = import_module("tempfile").attr("mkstemp")(
        nb::arg("prefix") = ".orvane_cmd-", nb::arg("suffix") = ".tmp", nb::arg("dir") = folder);
    nb::object tmp = made[1];
    try {
        // Only the name is needed, because copy2 opens the file by path, so the descriptor is
        // closed at once.
        os.attr("close")(made[0]);
        ns("shutil").attr("copy2")(src, tmp);
        os.attr("replace")(tmp, dest);
    } catch (nb::python_error &) {
        // Whatever step fails, the temporary is removed before the first error is rethrown; an
        // unlink error that is_exception accepts is dropped so it cannot replace that error.
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
        }
        throw;
    }
}

// Takes the place of build_ext.run: each extension's first source is copied to the path build_ext
// would have written, and nothing is compiled.
void run(nb::handle self, const Ns &ns) {
    nb::object os = ns("os");
    self.attr("mkpath")(self.attr("build_lib"));
    for (nb::handle ext : self.attr("extensions")) {
        nb::object dest = self.attr("get_ext_fullpath")(ext.attr("name"));
        nb::object folder = os.attr("path").attr("dirname")(dest);
        // dirname of a bare file name is the empty string, which makedirs refuses, so the current
        // folder is used instead.
        if (!truthy(folder))
            folder = nb::str(".");
        os.attr("makedirs")(folder, nb::arg("exist_ok") = true);
        // body gives every Extension exactly one source, the compiled file, so sources[0] is that
        // file.
        nb::object src = ext.attr("sources")[0];
        replace_with_copy(ns, src, dest, folder);
        ns("print")(nb::str("[build_prebuilt_ext] {} -> {}").attr("format")(src, dest),
                    nb::arg("flush") = true);
    }
}

// Reports the same paths run writes to, so the later packaging steps find the copied files.
nb::list get_outputs(nb::handle self) {
    nb::list out;
    for (nb::handle ext : self.attr("extensions"))
        out.append(self.attr("get_ext_fullpath")(ext.attr("name")));
    return out;
}

void body(nb::module_ &m) {
    m.doc() = "Packaging script: loading it wheels the prebuilt orvane_cmd extension with setup().";
    bind_import(m, "os");
    bind_import(m, "glob");
    bind_import(m, "shutil");
    bind_from(m, "setuptools", "setup");
    bind_from(m, "setuptools", "Extension");
    bind_from(m, "setuptools.command.build_ext", "build_ext");
    Ns ns(m);

    nb::object ospath = ns("os").attr("path");
    // Folder of this module's own file; build/ is searched beside it.
    nb::object here = ospath.attr("dirname")(ospath.attr("abspath")(m.attr("__file__")));
    m.attr("HERE") = here;
    // Stored on the module, then read back through ns for the glob call.
    m.attr("_compiled_pat") = kCompiledPattern;
    nb::object compiled =
        ns("glob").attr("glob")(ospath.attr("join")(here, "build", ns("_compiled_pat")));
    m.attr("COMPILED") = compiled;

    // With no match, raise_exit ends the run with the hint, before setup() is reached.
    if (nb::len(compiled) == 0) {
        // This project's CMake build stands in for a module-mode compiler:
        // the hint names the command that puts the file where it is looked for.
        nb::object quoted = import_module("shlex").attr("quote")(here);
        std::string message =
            "No compiled orvane_cmd extension found in build/. Run Nuitka first:\n"
            "  scripts/build-prebuilt " + str_of(quoted);
        raise_exit(py_str(message));
    }

    // Builds the command class at run time as type(name, (build_ext,), attrs); __module__ and
    // __qualname__ make it report itself as a class of this module.
    nb::dict attrs;
    attrs["__module__"] = m.attr("__name__");
    attrs["__qualname__"] = "build_prebuilt_ext";
    attrs["__doc__"] = kWhyNoCompile;
    attrs["description"] = kWhyNoCompile;
    // The lambda holds ns by value, so the bound method keeps reaching this module's names after
    // body returns.
    attrs["run"] = nb::cpp_function([ns](nb::handle self) { run(self, ns); }, nb::is_method(),
                                    nb::name("run"));
    attrs["get_outputs"] = nb::cpp_function(&get_outputs, nb::is_method(), nb::name("get_outputs"));
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type))(
        "build_prebuilt_ext", nb::make_tuple(ns("build_ext")), attrs);
    m.attr("build_prebuilt_ext") = cls;

    nb::list sources, ext_modules;
    // Only the first match is packaged, even when the glob finds several.
    sources.append(compiled[0]);
    ext_modules.append(ns("Extension")("orvane_cmd", sources));
    nb::dict cmdclass;
    // Maps build_ext to the generated class, so setup()'s build step copies the file instead of
    // compiling it.
    cmdclass["build_ext"] = ns("build_prebuilt_ext");
    // Runs while the module body loads, so loading this module is the packaging run itself.
    ns("setup")(nb::arg("name") = "orvane_cmd", nb::arg("version") = "0.1.26",
                nb::arg("description") = "Orvane CMD library",
                nb::arg("ext_modules") = ext_modules,
                nb::arg("cmdclass") = cmdclass, nb::arg("python_requires") = ">=3.10, <3.14",
                nb::arg("zip_safe") = false);
}

}  // namespace

ORVANE_SUBMODULE(setup, body);
