// orvane_cmd.auto_update: module initialisation (imports, constants, functions).
#include "update/auto_update.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    m.doc() = "The update client of a built application: compares the installation with the "
              "update server's manifest, stages what changed and hands it to an update script.";
    for (const char *name : {"os", "sys", "json", "time", "hashlib", "fnmatch", "platform",
                             "subprocess", "tempfile", "shutil", "socket", "urllib.request",
                             "urllib.error"})
        bind_import(m, name);
    bind_from(m, "time", "sleep");
    bind_from(m, "orvane_cmd.baseurl", "baseurl");
    Ns ns(m);

    // The server address is fixed at first import; a running client never
    // switches servers half-way through an update.
    nb::object base_url = ns("baseurl")();
    ns.set("BASE_URL", base_url);
    nb::object update_url = base_url + nb::str("auth/");
    if (nb::len(update_url) > 0)
        update_url = update_url.attr("rstrip")("/") + nb::str("/");
    ns.set("UPDATE_URL", update_url);
    // Default block length for block entries that carry none.
    ns.set("BLOCK_SIZE", nb::int_(262144));

    // State first: _hash_blocks takes its default from BLOCK_SIZE as bound above.
    update::define_state(m, ns);
    update::define_script(m, ns);
    update::define_check(m, ns);
    update::define_transport(m, ns);
}

}  // namespace

ORVANE_SUBMODULE(auto_update, body);
