// orvane_cmd.copyfile: the merging tree copier used for every template folder.
#include "core/core.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Editor and front-end tool state never belongs in a generated project.
bool excluded(const std::string &name) { return name == ".quasar" || name == ".vscode"; }

void body(nb::module_ &m) {
    bind_from(m, "os.path", "join");
    bind_from(m, "os.path", "isdir");
    bind_from(m, "os", "makedirs");
    bind_from(m, "os", "listdir");
    bind_import(m, "shutil");
    Ns ns(m);

    m.doc() = "The merging tree copier for template folders and installed packages.";
    m.def(
        "copy_files",
        [ns](nb::object src_folder, nb::object dst_folder) {
            // exist_ok=True lets the copy merge into a destination that already exists, so folders
            // are combined rather than refused; files already present are overwritten by copy2
            // below.
            ns("makedirs")(dst_folder, nb::arg("exist_ok") = true);
            nb::object join = ns("join");
            // Each entry is joined to both roots, so src/a/b.txt lands at dst/a/b.txt at the same
            // relative place.
            for (nb::handle item : ns("listdir")(src_folder)) {
                nb::object source_item = join(src_folder, item);
                nb::object destination_item = join(dst_folder, item);
                // The exclusion test is made only for folders: a plain file called .vscode is
                // still copied, while a folder of that name is skipped with everything inside it.
                if (truthy(ns("isdir")(source_item))) {
                    // The recursion looks copy_files up through the module namespace, so it
                    // reaches this same bound function and merges the subfolder the same way.
                    if (!excluded(str_of(item)))
                        ns("copy_files")(source_item, destination_item);
                } else {
                    // copy2 copies the file's metadata, such as modification times, along with its
                    // contents.
                    ns("shutil").attr("copy2")(source_item, destination_item);
                }
            }
        },
        nb::arg("src_folder").none(), nb::arg("dst_folder").none(),
        nb::sig("def copy_files(src_folder: str, dst_folder: str) -> None"),
        "Copy a folder tree into dst_folder, merging, without .quasar and .vscode folders.");
}

}  // namespace

ORVANE_SUBMODULE(copyfile, body);
