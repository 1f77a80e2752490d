/*
 * Declares the diagnostics command's entry point for the command table.
 */
#pragma once

#include "command/app.hpp"

namespace qh {

void create_diagnostics_bundle_handler(InvokeCall call);

}  // namespace qh
