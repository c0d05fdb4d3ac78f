// What the scaffolding modules share: the framework package's folder, coloured notices, log lines.
#pragma once

#include "core/core.hpp"
#include "core/pyio.hpp"

namespace orvane::scaffold {

// Imported at call time (never at module load) so that a test or a fresh
// install can change which framework package answers.
inline nb::object framework_dir(nb::handle Path) {
    nb::object orvane_pkg = import_module("orvane");
    return Path(orvane_pkg.attr("__file__")).attr("resolve")().attr("parent");
}

// One print of colour code, text and reset code, through the module's colorama names.
inline void print_colored(const Ns &ns, const char *colour, nb::handle text) {
    ns("print")(cat(ns("Fore").attr(colour), text, ns("Style").attr("RESET_ALL")));
}
inline void print_colored(const Ns &ns, const char *colour, const std::string &text) {
    print_colored(ns, colour, py_str(text));
}

// Root-logger lines, so a host's logging set-up decides where they go.
inline void log(const Ns &ns, const char *level, nb::handle text) {
    ns("logging").attr(level)(text);
}

// A distribution name taken by a new package would shadow it on import; the
// comparison is Python's == on the raw metadata names, nothing normalised.
inline bool is_installed_name(const Ns &ns, nb::handle name) {
    nb::list names;
    for (nb::handle dist : ns("importlib").attr("metadata").attr("distributions")())
        names.append(dist.attr("metadata")["Name"]);
    return contains(names, name);
}

}  // namespace orvane::scaffold
