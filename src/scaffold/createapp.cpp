// orvane_cmd.createapp: adds an app to the workspace's sample project.
#include "scaffold/app_skeleton.hpp"

namespace {
namespace nb = nanobind;
using namespace orvane;

void body(nb::module_ &m) {
    scaffold::bind_app_imports(m);
    Ns ns(m);

    m.doc() = "The app command: a new app in the workspace's sample project.";
    m.def("new_app",
          [ns](nb::object) {
              // The skeleton folder named "extends" is used as it stands, with no renaming; the
              // success line is printed only when make_app yields an app.
              if (auto app = scaffold::make_app(ns, "extends"))
                  print(ns, cat("Create APP success ", app->name));
          },
          nb::arg("folder").none(), nb::sig("def new_app(folder: str | None) -> None"),
          "Add the app named by sys.argv[2] to the sample project.");
}

}  // namespace

ORVANE_SUBMODULE(createapp, body);
