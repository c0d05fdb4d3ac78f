// orvane_cmd.baseurl: the one place that fixes the update server's address.
#include "core/core.hpp"

namespace {
namespace nb = nanobind;

// Plain HTTP on loopback; it must end in "/" because the update client appends
// "auth/" to it directly.
constexpr const char *kBaseUrl = "http://127.0.0.1:8000/";

void body(nb::module_ &m) {
    m.def("baseurl", []() { return std::string(kBaseUrl); });
}

}  // namespace

ORVANE_SUBMODULE(baseurl, body);
