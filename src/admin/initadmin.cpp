// orvane_cmd.initadmin: creates the framework's administrator account, or resets it when it lost its rights.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    bind_import(m, "django");
    bind_import(m, "os");
    Ns ns(m);

    m.def("init_admin", [ns]() {
        nb::object objects = admin::user_objects(ns);

        bool found = false;
        try {
            objects.attr("get")(nb::arg("username") = admin::kAdminName,
                                nb::arg("is_superuser") = true);
            found = true;
        } catch (nb::python_error &) {
            // Any failed lookup (no such superuser, no table yet, even an interruption)
            // leads to creating or repairing the account.
        }
        if (found) {
            print(ns, "Admin user already exists, you can use admin to login:");
            return;
        }

        nb::object email = admin::admin_email(ns);
        nb::object pair = objects.attr("update_or_create")(nb::arg("email") = email,
                                                           nb::arg("username") = admin::kAdminName);
        nb::object user = pair[0];
        bool created = truthy(pair[1]);
        user.attr("set_password")(admin::admin_initial_password(ns));
        user.attr("is_active") = true;
        user.attr("is_superuser") = true;
        user.attr("is_staff") = true;
        user.attr("save")();
        print(ns, std::string(created ? "Created" : "Reset") + " admin account: " +
                      admin::kAdminName + "(" + str_of(email) + "), initial password: " +
                      admin::kPasswordVar +
                      ", just use it temporarily and change the password for safety");
    });
}

}  // namespace

ORVANE_SUBMODULE(initadmin, body);
