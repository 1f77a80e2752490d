/*
 * Connects an invoked call to uninstall_launcher through cmd::run, supplying the app handle, the
 * paths, the lock slot and the caller's "removeData" flag.
 */
#include "commands/uninstall.hpp"

#include "command/args.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"
#include "maintenance/uninstall.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::launch");

}  // namespace

void uninstall_launcher_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppPaths>& paths,
           const std::shared_ptr<LauncherLockSlot>& slot,
           bool remove_data) { return uninstall_launcher(app, *paths, *slot, remove_data); },
        cmd::app(), cmd::state<AppPaths>("paths"), cmd::state<LauncherLockSlot>("lockSlot"), cmd::boolean("removeData"));
}

}  // namespace qh
