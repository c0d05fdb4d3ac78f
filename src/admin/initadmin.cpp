// orvane_cmd.initadmin: creates the framework's administrator account, or resets it when it lost its rights.
#include "admin/admin_settings.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void init_admin(const Ns &ns) {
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
    print(ns, cat(created ? "Created" : "Reset", " admin account: ", admin::kAdminName, "(", email,
                  "), initial password: ", admin::kPasswordVar, admin::kChangeSoon));
}

void body(nb::module_ &m) {
    Ns ns = admin::bind_django(m);

    m.doc() = "Creates the framework's administrator account, or repairs it.";
    m.def("init_admin", [ns]() { init_admin(ns); }, nb::sig("def init_admin() -> None"),
          "Make sure a superuser named admin exists, creating or resetting the account.");
}

}  // namespace

ORVANE_SUBMODULE(initadmin, body);
