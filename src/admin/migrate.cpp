// orvane_cmd.migrate: brings the framework's database up to date through Django's migrate command.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void migrate(const Ns &ns) {
    admin::select_settings(ns);
    // Keeps the settings module from treating this as an autoreloader parent process.
    ns("os").attr("environ").attr("setdefault")("RUN_MAIN", "true");
    ns("django").attr("setup")();
    try {
        ns("call_command")("migrate");
    } catch (nb::python_error &e) {
        // A failed migration is reported, not raised; interruptions still reach the caller.
        if (!is_exception(e))
            throw;
        print(ns, cat("Error during migration: ", e.value()));
    }
}

void body(nb::module_ &m) {
    Ns ns = admin::bind_django(m);
    bind_from(m, "django.core.management", "call_command");

    m.doc() = "Brings the framework's database up to date.";
    m.def("migrate", [ns]() { migrate(ns); }, nb::sig("def migrate() -> None"),
          "Apply every unapplied migration of the framework's database.");
}

}  // namespace

ORVANE_SUBMODULE(migrate, body);
