// orvane_cmd.baseurl: the one place that fixes the update server's address.
#include "core/core.hpp"

namespace {
namespace nb = nanobind;

// Plain HTTP on loopback; it must end in "/" because the update client appends
// "auth/" to it directly.
constexpr const char *kBaseUrl = "http://127.0.0.1:8000/";

void body(nb::module_ &m) {
    m.doc() = "The update server's address, shared by the publisher and the update client.";
    m.def("baseurl", []() { return std::string(kBaseUrl); }, nb::sig("def baseurl() -> str"),
          "The update server's base URL; it ends in '/'.");
}

}  // namespace

ORVANE_SUBMODULE(baseurl, body);
