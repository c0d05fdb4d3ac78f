// orvane_cmd.auto_update: check functions.
#include "update/auto_update.hpp"

namespace orvane::update {

void define_check(nb::module_ &, const Ns &) {}

}  // namespace orvane::update
