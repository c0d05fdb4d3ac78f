// The launcher metadata reader shared by the build and the workflow writer.
#pragma once

#include "core/core.hpp"

namespace orvane {

// (app_name, version) from launcher.py in the working directory: every line is
// tried against both assignment patterns and the last match wins. Raises
// RuntimeError when the file or a value is missing.
nb::tuple read_launcher_meta();

}  // namespace orvane
