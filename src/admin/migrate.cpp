// orvane_cmd.migrate: brings the framework's database up to date through Django's migrate command.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "django");
    bind_from(m, "django.core.management", "call_command");
    Ns ns(m);

    m.def("migrate", [ns]() {
        admin::select_settings(ns);
        // Keeps the settings module from treating this as an autoreloader parent process.
        ns("os").attr("environ").attr("setdefault")("RUN_MAIN", "true");
        ns("django").attr("setup")();
        try {
            ns("call_command")("migrate");
        } catch (nb::python_error &e) {
            // A failed migration is reported, not raised; interruptions still reach the caller.
            if (!e.matches(PyExc_Exception))
                throw;
            print(ns, "Error during migration: " + str_of(e.value()));
        }
    });
}

}  // namespace

ORVANE_SUBMODULE(migrate, body);
