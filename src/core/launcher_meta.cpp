// Reading app_name and version from the workspace's launcher.py.
#include "core/launcher_meta.hpp"
#include "core/pyio.hpp"

namespace orvane {

nb::tuple read_launcher_meta() {
    nb::object os = import_module("os");
    nb::object re = import_module("re");
    nb::object path = os.attr("path").attr("join")(os.attr("getcwd")(), "launcher.py");
    if (!truthy(os.attr("path").attr("exists")(path))) {
        PyErr_Format(PyExc_RuntimeError, "launcher.py not found: %S", path.ptr());
        throw nb::python_error();
    }
    // re's \s is Unicode-aware and the text file iterates in universal-newline
    // mode; going through Python keeps both exactly.
    nb::object name_re = re.attr("compile")(R"re(^app_name\s*=\s*"([^"]+)")re");
    nb::object version_re = re.attr("compile")(R"re(^version\s*=\s*"([^"]+)")re");
    nb::object name = nb::str(""), version = nb::str("");
    nb::object f = import_module("builtins").attr("open")(path, nb::arg("encoding") = "utf-8");
    closing(f, [&](nb::handle f) {
        for (nb::handle line : f) {
            nb::object m = name_re.attr("match")(line);
            if (!m.is_none())
                name = m.attr("group")(1);
            m = version_re.attr("match")(line);
            if (!m.is_none())
                version = m.attr("group")(1);
        }
    });
    if (!truthy(name))
        raise(PyExc_RuntimeError, "Cannot read app_name from launcher.py");
    if (!truthy(version))
        raise(PyExc_RuntimeError, "Cannot read version from launcher.py");
    return nb::make_tuple(name, version);
}

}  // namespace orvane
