// orvane_cmd.copyfile: the merging tree copier used for every template folder.
#include "core/core.hpp"

namespace {
namespace nb = nanobind;
using orvane::Ns;

// Editor and front-end tool state never belongs in a generated project.
bool excluded(const std::string &name) { return name == ".quasar" || name == ".vscode"; }

void body(nb::module_ &m) {
    orvane::bind_from(m, "os.path", "join");
    orvane::bind_from(m, "os.path", "isdir");
    orvane::bind_from(m, "os", "makedirs");
    orvane::bind_from(m, "os", "listdir");
    orvane::bind_import(m, "shutil");
    Ns ns(m);

    m.def(
        "copy_files",
        [ns](nb::object src_folder, nb::object dst_folder) {
            ns("makedirs")(dst_folder, nb::arg("exist_ok") = true);
            nb::object join = ns("join");
            for (nb::handle item : ns("listdir")(src_folder)) {
                nb::object source_item = join(src_folder, item);
                nb::object destination_item = join(dst_folder, item);
                if (nb::cast<bool>(ns("isdir")(source_item))) {
                    if (!excluded(orvane::str_of(item)))
                        ns("copy_files")(source_item, destination_item);
                } else {
                    ns("shutil").attr("copy2")(source_item, destination_item);
                }
            }
        },
        nb::arg("src_folder"), nb::arg("dst_folder"));
}

}  // namespace

ORVANE_SUBMODULE(copyfile, body);
