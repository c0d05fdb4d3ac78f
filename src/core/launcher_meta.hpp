// The launcher metadata rule: the app_name and version assignments of the workspace's launcher.py.
#pragma once

#include <string>
#include <utility>

namespace orvane {

// Reads launcher.py in the current working directory and returns (app_name, version).
// Each line is tried against both anchored patterns and the last match wins; raises
// RuntimeError when the file is missing or a value is not found.
std::pair<std::string, std::string> read_launcher_meta();

}  // namespace orvane
