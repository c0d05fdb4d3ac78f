// orvane_cmd.initpwd: puts the administrator's password back to the initial one.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

// Through user_objects, the settings module is selected and Django is set up before the first
// query; the password comes from the environment, or the shipped default, at each call.
void init_password(const Ns &ns) {
    nb::object objects = admin::user_objects(ns);

    nb::object query = objects.attr("filter")(nb::arg("username") = admin::kAdminName,
                                              nb::arg("is_superuser") = true);
    // When no superuser named kAdminName exists, the command prints a hint and returns; it does
    // not create the account.
    if (!truthy(query.attr("exists")())) {
        print(ns, "Please init one admin first");
        return;
    }
    // Only the password changes: a disabled administrator stays disabled.
    nb::object user = query.attr("first")();
    user.attr("set_password")(admin::admin_initial_password(ns));
    user.attr("save")();
    print(ns, cat("Reset admin account: ", admin::kAdminName, ", initial password: ",
                  admin::kPasswordVar, admin::kChangeSoon));
}

void body(nb::module_ &m) {
    Ns ns = admin::bind_django(m);

    m.doc() = "Puts the framework administrator's password back to the initial one.";
    // The lambda keeps its own copy of ns, so print and os are looked up when init_password runs.
    m.def("init_password", [ns]() { init_password(ns); }, nb::sig("def init_password() -> None"),
          "Reset the password of the superuser named admin to the initial password.");
}

}  // namespace

ORVANE_SUBMODULE(initpwd, body);
