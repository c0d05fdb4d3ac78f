// Settings the server-administration commands share: the Django settings module and the administrator account.
#pragma once

#include "core/core.hpp"

namespace orvane::admin {

// Environment variable names; the password's name is also what messages show in place of its value.
inline constexpr const char *kEmailVar = "ADMIN_EMAIL";
inline constexpr const char *kPasswordVar = "ADMIN_INITIAL_PASSWORD";
inline constexpr const char *kAdminName = "admin";
// How both account messages end, after the password setting's name.
inline constexpr const char *kChangeSoon =
    ", just use it temporarily and change the password for safety";

// The load-time imports every administration module makes (`django`, `os`) and
// the namespace its function reads them from when it runs.
Ns bind_django(nb::module_ &m);

// `os.environ.setdefault` of the framework's settings module, so a module the caller chose wins.
void select_settings(const Ns &ns);

// Selects the settings, sets Django up and returns the user model's manager;
// the auth app is only importable once Django is set up.
nb::object user_objects(const Ns &ns);

// The account settings, read from `os.environ` of the module namespace when a command runs.
nb::object admin_email(const Ns &ns);
nb::object admin_initial_password(const Ns &ns);

}  // namespace orvane::admin
