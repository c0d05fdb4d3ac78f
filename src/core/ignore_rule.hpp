// The ignore rule as a Python function of the build and the update client sees it.
#pragma once

#include "core/core.hpp"

namespace orvane::ignore {

// is_ignored(rel_path, patterns) for any objects: str paths and patterns match
// natively as their code points (NUL and lone surrogates included); anything
// else goes through the same steps in Python (split, basename, fnmatch), so
// the result or the error is the one the Python rule gives. `os` is looked up
// in the caller's module namespace.
bool is_ignored(const Ns &ns, nb::handle rel_path, nb::handle patterns);

}  // namespace orvane::ignore
