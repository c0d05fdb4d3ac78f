// orvane_cmd.auto_update: script functions.
#include "update/auto_update.hpp"

namespace orvane::update {

void define_script(nb::module_ &, const Ns &) {}

}  // namespace orvane::update
