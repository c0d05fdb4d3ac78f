// orvane_cmd.auto_update: transport functions.
#include "update/auto_update.hpp"

namespace orvane::update {

void define_transport(nb::module_ &, const Ns &) {}

}  // namespace orvane::update
