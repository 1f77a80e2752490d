// The install commands: install_version, cancel_install, verify_version, repair_version,
// delete_version and get_data_size.
#pragma once

#include "command/app.hpp"

namespace qh {

void install_version_handler(InvokeCall call);
void cancel_install_handler(InvokeCall call);
void verify_version_handler(InvokeCall call);
void repair_version_handler(InvokeCall call);
void delete_version_handler(InvokeCall call);
void get_data_size_handler(InvokeCall call);

}  // namespace qh
