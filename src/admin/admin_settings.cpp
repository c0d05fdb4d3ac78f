// Defaults and environment lookups of the administrator account settings.
#include "admin/admin_settings.hpp"

namespace orvane::admin {
namespace {

constexpr const char *kSettingsModule = "orvane.server.server.settings";

// Shipped defaults, used only while the environment leaves the setting unset.
// The password is meant to be replaced right after the first login.
constexpr const char *kDefaultEmail = "admin@orvane.local";
constexpr const char *kDefaultInitialPassword = "admin";

nb::object environ(const Ns &ns) { return ns("os").attr("environ"); }

}  // namespace

Ns bind_django(nb::module_ &m) {
    bind_import(m, "django");
    bind_import(m, "os");
    return Ns(m);
}

void select_settings(const Ns &ns) {
    environ(ns).attr("setdefault")("DJANGO_SETTINGS_MODULE", kSettingsModule);
}

nb::object admin_email(const Ns &ns) { return environ(ns).attr("get")(kEmailVar, kDefaultEmail); }

nb::object admin_initial_password(const Ns &ns) {
    return environ(ns).attr("get")(kPasswordVar, kDefaultInitialPassword);
}

nb::object user_objects(const Ns &ns) {
    select_settings(ns);
    ns("django").attr("setup")();
    return import_from("django.contrib.auth", "get_user_model")().attr("objects");
}

}  // namespace orvane::admin
