// The package module orvane_cmd and its importer, which loads each submodule lazily.
#include "core/core.hpp"

#include <string_view>

namespace nb = nanobind;
using orvane::check;
using orvane::ModuleEntry;

namespace {

constexpr std::string_view kPrefix = "orvane_cmd.";

// Answers only for exactly `orvane_cmd.<registered name>`. Every other import is
// left to the normal finders, so nothing outside the package is shadowed.
struct Importer {};

// Any object may arrive as a name (importlib passes whatever the caller gave):
// one that is not a str, or a str that cannot be UTF-8 (lone surrogates), is
// simply not one of ours.
const ModuleEntry *entry_for(nb::handle fullname) {
    if (!PyUnicode_Check(fullname.ptr()))
        return nullptr;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(fullname.ptr(), &size);
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    std::string_view name(utf8, (size_t)size);
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return nullptr;
    return orvane::find_module(std::string(name.substr(kPrefix.size())));
}

const ModuleEntry &require_entry(nb::handle fullname) {
    const ModuleEntry *e = entry_for(fullname);
    if (!e) {
        nb::object message = check(PyUnicode_FromFormat("No module named %R", fullname.ptr()));
        PyErr_SetImportError(message.ptr(), fullname.ptr(), nullptr);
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

nb::object find_spec(Importer &self, nb::handle fullname, nb::handle, nb::handle) {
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

bool is_dunder(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(key.ptr(), i); };
    return n >= 4 && at(0) == '_' && at(1) == '_' && at(n - 2) == '_' && at(n - 1) == '_';
}

void exec_module(nb::handle module) {
    const ModuleEntry &e = require_entry(module.attr("__name__"));
    nb::module_ m = nb::borrow<nb::module_>(module);
    // importlib.reload runs the body again into the same module. A function
    // defined over an existing one of the same name would become an extra
    // overload of it (and the old object, emptied, would crash when called), so
    // the body runs into a namespace without the module's own names; whatever
    // it does not define again is put back afterwards, as a Python module's
    // reload keeps the names its body no longer binds. A function taken before
    // the reload stays whole and looks names up in the same, updated namespace.
    PyObject *dict = PyModule_GetDict(m.ptr());
    if (!dict)
        throw nb::python_error();
    nb::dict ns = nb::borrow<nb::dict>(dict);
    nb::dict kept;
    for (auto [key, value] : ns)
        if (!is_dunder(key))
            kept[key] = value;
    for (nb::handle key : kept.keys())
        check(PyDict_DelItem(ns.ptr(), key.ptr()));
    auto put_back = [&] {
        for (auto [key, value] : kept)
            if (!PyDict_SetDefault(ns.ptr(), key.ptr(), value.ptr()))
                throw nb::python_error();
    };
    try {
        e.body(m);
    } catch (...) {
        // A first import's failure drops the module anyway; a reload's leaves
        // the module with what the body bound before failing and the rest as
        // it was.
        put_back();
        throw;
    }
    put_back();
}

// runpy asks the loader for a code object; hand it one that goes back to the
// loader for the module's script entry, through the __loader__ runpy binds.
nb::object get_code(nb::handle fullname) {
    require_entry(fullname);
    nb::object origin = package_origin();
    nb::str source = orvane::cat("__loader__._run_script(", nb::repr(fullname), ")\n");
    nb::object builtins = orvane::import_module("builtins");
    return builtins.attr("compile")(source,
                                    origin.is_none() ? nb::object(nb::str("<orvane_cmd>")) : origin,
                                    "exec");
}

void run_script(nb::handle fullname) {
    const ModuleEntry &e = require_entry(fullname);
    nb::object mod = check(PyImport_Import(fullname.ptr()));
    if (e.script) {
        nb::module_ m = nb::borrow<nb::module_>(mod);
        e.script(m);
    }
}

}  // namespace

NB_MODULE(orvane_cmd, m) {
    m.doc() = "Orvane's command library: build, publish and update applications, scaffold "
              "workspaces and administer them; each command lives in a submodule loaded on "
              "first import.";
    m.attr("__path__") = nb::list();

    // The importer's type lives in a module object of its own so that the
    // package namespace holds nothing but its submodules.
    nb::module_ scope = check<nb::module_>(PyModule_New("orvane_cmd._importer"));
    nb::class_<Importer>(scope, "Importer",
                         "Finds and loads the submodules orvane_cmd.<name> from this library.")
        .def(nb::init<>())
        .def("find_spec", &find_spec, nb::arg("fullname").none(), nb::arg("path") = nb::none(),
             nb::arg("target") = nb::none(),
             "A spec for orvane_cmd.<name> when the library holds that module, else None.")
        .def("create_module", [](Importer &, nb::handle) { return nb::none(); },
             nb::arg("spec").none(), "None: a submodule starts as a plain module object.")
        .def("exec_module", [](Importer &, nb::handle module) { exec_module(module); },
             nb::arg("module").none(), "Run the submodule's body in the new module.")
        .def("get_code", [](Importer &, nb::handle n) { return get_code(n); },
             nb::arg("fullname").none(), "Code that runs the submodule's script form (python -m).")
        .def("get_source", [](Importer &, nb::handle) { return nb::none(); },
             nb::arg("fullname").none(), "None: the submodules have no Python source.")
        .def("is_package", [](Importer &, nb::handle n) {
            require_entry(n);
            return false;
        }, nb::arg("fullname").none(), "False: no submodule is a package.")
        .def("_run_script", [](Importer &, nb::handle n) { run_script(n); },
             nb::arg("fullname").none(), "Import the submodule and run its script form.");

    nb::object importer = scope.attr("Importer")();
    nb::list meta_path = nb::borrow<nb::list>(orvane::import_module("sys").attr("meta_path"));
    // A re-initialised package (a second interpreter, a reload) must not stack importers.
    for (size_t i = 0; i < meta_path.size();) {
        nb::handle f = meta_path[i];
        if (nb::type_name(f.type()).c_str() == std::string("orvane_cmd._importer.Importer"))
            check(PyObject_DelItem(meta_path.ptr(), nb::int_(i).ptr()));
        else
            ++i;
    }
    meta_path.insert(0, importer);
}
