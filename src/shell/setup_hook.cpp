#include "shell/setup_hook.hpp"

#include <fmt/format.h>

#if __has_include("lib/setup.hpp")
#include "lib/setup.hpp"
#define QH_HAVE_SETUP_APP 1
#endif

namespace qh::shell {

Status run_setup_hook(const std::shared_ptr<AppHandle>& app) {
#ifdef QH_HAVE_SETUP_APP
    return setup_app(app);
#else
    (void)app;  // the setup hook is not part of this build yet
    return {};
#endif
}

std::string setup_fault_message(const LauncherError& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.display());
}

}  // namespace qh::shell
