// orvane_cmd.initpwd: puts the administrator's password back to the initial one.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    bind_import(m, "django");
    bind_import(m, "os");
    Ns ns(m);

    m.def("init_password", [ns]() {
        nb::object objects = admin::user_objects(ns);

        nb::object query = objects.attr("filter")(nb::arg("username") = admin::kAdminName,
                                                  nb::arg("is_superuser") = true);
        if (!truthy(query.attr("exists")())) {
            print(ns, "Please init one admin first");
            return;
        }
        // Only the password changes: a disabled administrator stays disabled.
        nb::object user = query.attr("first")();
        user.attr("set_password")(admin::admin_initial_password(ns));
        user.attr("save")();
        print(ns, std::string("Reset admin account: ") + admin::kAdminName +
                      ", initial password: " + admin::kPasswordVar +
                      ", just use it temporarily and change the password for safety");
    });
}

}  // namespace

ORVANE_SUBMODULE(initpwd, body);
