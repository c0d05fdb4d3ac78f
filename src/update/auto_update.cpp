// orvane_cmd.auto_update: module initialisation (imports, constants, functions).
#include "update/auto_update.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    for (const char *name : {"os", "sys", "json", "time", "hashlib", "fnmatch", "platform",
                             "subprocess", "tempfile", "shutil", "socket", "urllib.request",
                             "urllib.error"})
        bind_import(m, name);
    bind_from(m, "time", "sleep");
    bind_from(m, "orvane_cmd.baseurl", "baseurl");
    Ns ns(m);

    // TODO(update client): BASE_URL, UPDATE_URL, BLOCK_SIZE
    update::define_state(m, ns);
    update::define_transport(m, ns);
    update::define_script(m, ns);
    update::define_check(m, ns);
}

}  // namespace

ORVANE_SUBMODULE(auto_update, body);
