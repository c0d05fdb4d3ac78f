// Python-level text, file and name helpers shared by the scaffolding commands.
#include "core/pyio.hpp"

namespace orvane {

namespace {

// Raises the UnicodeEncodeError that writing `text` to a file opened with this
// mode and encoding would raise. The encoding and error handler are the ones
// open() itself settles on (locale, UTF-8 mode, an explicit name), read off a
// stream on the null device.
void check_encodes(const Ns &ns, nb::handle text, const char *mode, const char *encoding) {
    if (!PyUnicode_Check(text.ptr()))
        return;  // every caller passes text; anything else is write()'s to refuse
    nb::object devnull = import_module("os").attr("devnull");
    nb::object codec, errors;
    with_open(ns, devnull, mode, encoding, [&](nb::object &f) {
        codec = f.attr("encoding");
        errors = f.attr("errors");
    });
    text.attr("encode")(codec, errors);
}

}  // namespace

void write_text(const Ns &ns, nb::handle path, const char *mode, nb::handle text,
                const char *encoding) {
    check_encodes(ns, text, mode, encoding);
    with_open(ns, path, mode, encoding, [&](nb::object &f) { f.attr("write")(text); });
}

void write_config(const Ns &ns, nb::handle config, nb::handle path, const char *mode,
                  const char *encoding) {
    nb::object buffer = import_module("io").attr("StringIO")();
    config.attr("write")(buffer);
    write_text(ns, path, mode, buffer.attr("getvalue")(), encoding);
}

bool is_plain_identifier(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    if (!check(PyUnicode_IsIdentifier(name.ptr())))
        return false;
    // The interpreter's own keyword list, so a newer Python's keywords count too.
    return !truthy(import_module("keyword").attr("iskeyword")(name));
}

std::string py_capitalize(nb::handle text) { return str_of(text.attr("capitalize")()); }

std::string py_lower(nb::handle text) { return str_of(text.attr("lower")()); }

}  // namespace orvane
