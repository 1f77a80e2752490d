/*
 * Declares the entry points for starting games and asking about them.
 */
#pragma once

#include "command/app.hpp"

namespace qh {

void launch_version_handler(InvokeCall call);
void is_running_handler(InvokeCall call);
void list_running_handler(InvokeCall call);
void game_exit_handler(InvokeCall call);

}  // namespace qh
