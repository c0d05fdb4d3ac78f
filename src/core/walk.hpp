// A directory walker that visits folders in the order os.walk(top) does.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane::walk {

// Called once per folder, top-down, with the folder's path (top joined with
// the names leading to it) and its entries in the order the system lists them.
// Erasing names from `dirs` keeps the walk out of those folders.
using Visitor = std::function<void(const std::string &dirpath, std::vector<std::string> &dirs,
                                   std::vector<std::string> &files)>;

// Symbolic links to folders are listed among `dirs` but not entered; a folder
// that cannot be listed (or whose listing fails midway) is passed over
// silently. Touches no Python object itself, so it may run without the GIL
// when the visitor does not either.
void walk(const std::string &top, const Visitor &visit);

// os.path.join for two POSIX path pieces.
std::string join(const std::string &a, const std::string &b);

}  // namespace orvane::walk
