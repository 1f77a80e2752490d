// The setup hook: every host (the GTK window, tools/quillhaven-invoke, the loopback bridge)
// calls setup_app once, before it serves any command.
#pragma once

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/version.hpp"
#include "command/app.hpp"
#include "data/lock.hpp"

namespace qh {

// Resolves and prepares the data root, starts logging, takes the launcher lock, sweeps,
// builds the HTTP client and registers the shared state objects on `app`.
Status setup_app(AppHandle& app);
inline Status setup_app(const std::shared_ptr<AppHandle>& app) { return setup_app(*app); }

}  // namespace qh
