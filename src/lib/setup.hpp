// The setup hook: every host (the GTK window, tools/quillhaven-invoke, the loopback bridge)
// calls setup_app once, before it serves any command.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "lib/app.hpp"
#include "lock/lock.hpp"

namespace qh {

inline constexpr const char* kLauncherVersion = QH_VERSION;

// The state object `lockSlot`: the open launcher lock, held for the launcher's life. Whoever
// takes the file out releases it with release_lock_file (uninstall, self-update).
struct LauncherLockSlot {
    RecoverableMutex mutex;
    std::optional<LockFile> file;
};

// Resolves and prepares the data root, starts logging, takes the launcher lock, sweeps,
// builds the HTTP client and registers the shared state objects on `app`.
Status setup_app(AppHandle& app);
inline Status setup_app(const std::shared_ptr<AppHandle>& app) { return setup_app(*app); }

}  // namespace qh
