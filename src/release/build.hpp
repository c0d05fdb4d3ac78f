// Pieces of orvane_cmd.build shared by its source files.
#pragma once

#include "core/core.hpp"

namespace orvane::build {

// PyUnicode_FromFormat into a str: %S for str(obj), %U for a str object.
template <typename... A>
nb::str pyfmt(const char *format, A... args) {
    return check<nb::str>(PyUnicode_FromFormat(format, args...));
}

// Each defines its share of the module's functions and constants.
void define_driver(nb::module_ &m, const Ns &ns);
void define_compiler(nb::module_ &m, const Ns &ns);
void define_manifest(nb::module_ &m, const Ns &ns);

}  // namespace orvane::build
