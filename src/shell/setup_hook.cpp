/*
 * Passes the app to setup_app and returns its status unchanged; a separate helper formats an error
 * for display.
 */
#include "shell/setup_hook.hpp"

#include <fmt/format.h>

#include "app/setup.hpp"

namespace qh::shell {

Status run_setup_hook(const std::shared_ptr<AppHandle>& app) { return setup_app(app); }

std::string setup_fault_message(const LauncherError& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.display());
}

}  // namespace qh::shell
