// The package module orvane_cmd and its importer, which loads each submodule lazily.
#include "core/core.hpp"

namespace nb = nanobind;
using orvane::ModuleEntry;

namespace {

constexpr const char *kPrefix = "orvane_cmd.";

// Answers only for exactly `orvane_cmd.<registered name>`. Every other import is
// left to the normal finders, so nothing outside the package is shadowed.
struct Importer {};

const ModuleEntry *entry_for(const std::string &fullname) {
    if (fullname.compare(0, 11, kPrefix) != 0)
        return nullptr;
    return orvane::find_module(fullname.substr(11));
}

const ModuleEntry &require_entry(const std::string &fullname) {
    const ModuleEntry *e = entry_for(fullname);
    if (!e) {
        PyErr_Format(PyExc_ImportError, "No module named '%s'", fullname.c_str());
        throw nb::python_error();
    }
    return *e;
}

// Submodules live inside the package's one shared library; naming that file as
// their origin gives them a real __file__ (and python -m a real argv[0]).
nb::object package_origin() {
    nb::object pkg = nb::borrow(PyImport_GetModuleDict()).attr("get")("orvane_cmd");
    if (pkg.is_none())
        return nb::none();
    return nb::getattr(pkg, "__file__", nb::none());
}

nb::object find_spec(Importer &self, const std::string &fullname, nb::handle, nb::handle) {
    if (!entry_for(fullname))
        return nb::none();
    nb::object machinery = orvane::import_module("importlib.machinery");
    nb::object origin = package_origin();
    nb::object spec = machinery.attr("ModuleSpec")(fullname, nb::find(&self),
                                                   nb::arg("origin") = origin);
    if (!origin.is_none())
        spec.attr("has_location") = true;
    return spec;
}

void exec_module(nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    const ModuleEntry &e = require_entry(name);
    nb::module_ m = nb::borrow<nb::module_>(module);
    // Errors propagate; importlib then drops the half-made module so that a
    // later import runs the body again.
    e.body(m);
}

// runpy asks the loader for a code object; hand it one that goes back to the
// loader for the module's script entry, through the __loader__ runpy binds.
nb::object get_code(const std::string &fullname) {
    require_entry(fullname);
    nb::object origin = package_origin();
    std::string source = "__loader__._run_script(" + orvane::repr_of(fullname) + ")\n";
    nb::object builtins = orvane::import_module("builtins");
    return builtins.attr("compile")(source,
                                    origin.is_none() ? nb::object(nb::str("<orvane_cmd>")) : origin,
                                    "exec");
}

void run_script(const std::string &fullname) {
    const ModuleEntry &e = require_entry(fullname);
    nb::object mod = orvane::import_module(fullname.c_str());
    if (e.script) {
        nb::module_ m = nb::borrow<nb::module_>(mod);
        e.script(m);
    }
}

}  // namespace

NB_MODULE(orvane_cmd, m) {
    m.attr("__path__") = nb::list();

    // The importer's type lives in a module object of its own so that the
    // package namespace holds nothing but its submodules.
    nb::module_ scope = nb::steal<nb::module_>(PyModule_New("orvane_cmd._importer"));
    nb::class_<Importer>(scope, "Importer")
        .def(nb::init<>())
        .def("find_spec", &find_spec, nb::arg("fullname"), nb::arg("path") = nb::none(),
             nb::arg("target") = nb::none())
        .def("create_module", [](Importer &, nb::handle) { return nb::none(); })
        .def("exec_module", [](Importer &, nb::handle module) { exec_module(module); })
        .def("get_code", [](Importer &, const std::string &n) { return get_code(n); })
        .def("get_source", [](Importer &, nb::handle) { return nb::none(); })
        .def("is_package", [](Importer &, const std::string &n) {
            require_entry(n);
            return false;
        })
        .def("_run_script", [](Importer &, const std::string &n) { run_script(n); });

    nb::object importer = scope.attr("Importer")();
    nb::list meta_path = nb::borrow<nb::list>(orvane::import_module("sys").attr("meta_path"));
    // A re-initialised package (a second interpreter, a reload) must not stack importers.
    for (size_t i = 0; i < meta_path.size();) {
        nb::handle f = meta_path[i];
        if (nb::type_name(f.type()).c_str() == std::string("orvane_cmd._importer.Importer"))
            PyObject_DelItem(meta_path.ptr(), nb::int_(i).ptr());
        else
            ++i;
    }
    meta_path.insert(0, importer);
}
