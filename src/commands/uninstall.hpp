/*
 * Declares the handler through which an invoked call starts the uninstall.
 */
#pragma once

#include "command/app.hpp"

namespace qh {

void uninstall_launcher_handler(InvokeCall call);

}  // namespace qh
