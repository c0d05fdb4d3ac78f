// Python-level text, file and name helpers shared by the scaffolding commands.
#include "core/pyio.hpp"

namespace orvane {

void write_text(const Ns &ns, nb::handle path, const char *mode, nb::handle text,
                const char *encoding) {
    with_open(ns, path, mode, encoding, [&](nb::object &f) { f.attr("write")(text); });
}

void write_config(const Ns &ns, nb::handle config, nb::handle path, const char *mode,
                  const char *encoding) {
    with_open(ns, path, mode, encoding, [&](nb::object &f) { config.attr("write")(f); });
}

bool is_plain_identifier(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    int ok = PyUnicode_IsIdentifier(name.ptr());
    if (ok < 0)
        throw nb::python_error();
    if (!ok)
        return false;
    // The interpreter's own keyword list, so a newer Python's keywords count too.
    return !nb::cast<bool>(import_module("keyword").attr("iskeyword")(name));
}

std::string py_capitalize(nb::handle text) { return str_of(text.attr("capitalize")()); }

std::string py_lower(nb::handle text) { return str_of(text.attr("lower")()); }

}  // namespace orvane
