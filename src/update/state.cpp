// orvane_cmd.auto_update: state functions.
#include "update/auto_update.hpp"

namespace orvane::update {

void define_state(nb::module_ &, const Ns &) {}

}  // namespace orvane::update
