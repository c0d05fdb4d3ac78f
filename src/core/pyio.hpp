// Python-level text, file and name helpers: str concatenation, `with open(...)` writes, identifiers.
#pragma once

#include "core/core.hpp"

namespace orvane {

// Runs fn(f) and closes the open file f on every way out, as a with-statement
// would; the body's error is the one that matters, so a failing close after it
// does not hide it.
template <typename Fn>
void closing(nb::object f, Fn &&fn) {
    try {
        fn(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    f.attr("close")();
}

// `with open(path, mode[, encoding=...]) as f: fn(f)`, through the module's own
// `open` (builtins unless rebound).
template <typename Fn>
void with_open(const Ns &ns, nb::handle path, const char *mode, const char *encoding, Fn &&fn) {
    nb::object f = encoding ? ns("open")(path, mode, nb::arg("encoding") = encoding)
                            : ns("open")(path, mode);
    closing(f, fn);
}

// Writes `text` through `with open(...)`; `encoding` null means the platform default.
// The file is opened (and so truncated) only once the text is known to encode as
// that open() would encode it: an error leaves a user's file as it was, in place,
// so a link stays a link and the mode stays the mode.
void write_text(const Ns &ns, nb::handle path, const char *mode, nb::handle text,
                const char *encoding);

// `config.write(f)` into a file opened the same way, the whole text produced first.
void write_config(const Ns &ns, nb::handle config, nb::handle path, const char *mode,
                  const char *encoding);

// str.isidentifier() and not keyword.iskeyword(); false for anything but a str.
bool is_plain_identifier(nb::handle name);

// str methods applied through Python, so Unicode case rules match the interpreter's.
std::string py_capitalize(nb::handle text);
std::string py_lower(nb::handle text);

}  // namespace orvane
