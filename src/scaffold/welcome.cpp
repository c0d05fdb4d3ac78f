// orvane_cmd.welcome: the start banner printed after a workspace is laid down.
#include "scaffold/scaffold.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Each row is printed as a separate coloured line; the rows must stay aligned with one another for
// the banner to read.
const char *const kBanner[] = {
    "  $$$$$   $$$$$   $   $   $$$   $   $  $$$$$",
    "  $   $   $   $   $   $  $   $  $$  $  $",
    "  $   $   $$$$$   $   $  $$$$$  $ $ $  $$$$",
    "  $   $   $  $     $ $   $   $  $  $$  $",
    "  $$$$$   $   $     $    $   $  $   $  $$$$$",
};

void body(nb::module_ &m) {
    bind_import(m, "colorama");
    bind_from(m, "colorama", "Fore");
    bind_from(m, "colorama", "Style");
    // colorama.init runs at import, so the colour codes work on consoles that need colorama's
    // translation.
    m.attr("colorama").attr("init")();
    Ns ns(m);

    m.doc() = "The start banner shown after a workspace is laid down.";
    m.def(
        "welcome",
        [ns]() {
            // A blank line before and after sets the banner apart from the notices around it.
            ns("print")();
            for (const char *line : kBanner)
                scaffold::print_colored(ns, "CYAN", line);
            ns("print")();
        },
        nb::sig("def welcome() -> None"), "Print the start banner.");
}

}  // namespace

ORVANE_SUBMODULE(welcome, body);
