// orvane_cmd.auto_update: the update client, split by concern across files.
#pragma once

#include "core/core.hpp"

namespace orvane::update {

// Each adds its functions to the module; all of them resolve other names
// through `ns` at call time.
void define_transport(nb::module_ &m, const Ns &ns);  // transport.cpp
void define_state(nb::module_ &m, const Ns &ns);      // state.cpp
void define_script(nb::module_ &m, const Ns &ns);     // script.cpp
void define_check(nb::module_ &m, const Ns &ns);      // check.cpp (check and apply phases)

// The running executable's path: sys.executable, unless that names no file.
// A standalone build's interpreter reports "<app folder>/python", which does
// not exist; the process's own executable is then the file that runs and the
// one to wait for and to restart (state.cpp).
nb::object running_executable(const Ns &ns);

}  // namespace orvane::update
