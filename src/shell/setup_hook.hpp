// The program's setup hook, as every host runs it: once, before the page can call anything.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "command/app.hpp"

namespace qh::shell {

Status run_setup_hook(const std::shared_ptr<AppHandle>& app);

// "Failed to setup app: error encountered during setup hook: <the error's display text>"
std::string setup_fault_message(const LauncherError& error);

}  // namespace qh::shell
