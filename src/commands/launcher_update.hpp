/*
 * Declares the entry points for checking and applying launcher updates.
 */
#pragma once

#include "command/app.hpp"

namespace qh {

void check_launcher_update_handler(InvokeCall call);
void apply_launcher_update_handler(InvokeCall call);

}  // namespace qh
