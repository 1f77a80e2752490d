#include "maintenance/uninstall.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "command/app_exit.hpp"
#include "log/log.hpp"
#include "platform/data_root.hpp"
#include "platform/files.hpp"
#include "platform/detached.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::launch");
constexpr auto kExitDelay = std::chrono::milliseconds(400);

void exit_after_uninstall(std::shared_ptr<AppHandle> app) { exit_after(std::move(app), kExitDelay); }

}  // namespace

bool is_own_data_root(const fs::path& root) {
    if (root.empty() || !root.is_absolute()) return false;
    const fs::path normal = root.lexically_normal();
    const fs::path name = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
    if (name != platform::kAppIdentifier) return false;
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        const fs::path h = fs::weakly_canonical(home, ec);
        const fs::path r = fs::weakly_canonical(normal, ec);
        if (!ec && h == r) return false;
    }
    return true;
}

Status uninstall_launcher_from(const std::shared_ptr<AppHandle>& app, const AppPaths& paths, LauncherLockSlot& slot,
                               bool remove_data, const std::expected<fs::path, std::error_code>& exe) {
    if (!exe) return fail(LauncherError::other(fmt::format("current_exe: {}", exe.error().message())));
    const fs::path dir = exe->parent_path();
    if (dir.empty() || !exe->has_filename()) return fail(LauncherError::other("running launcher exe has no parent directory"));
    const fs::path uninstaller = dir / kUninstallerName;
    std::error_code ec;
    (void)fs::status(uninstaller, ec);
    if (ec) {
        return fail(LauncherError::other(
            fmt::format("NSIS uninstaller not found at {} — was this build installed via the .exe installer?",
                        lossy_path_text(uninstaller))));
    }
    // Checked before anything changes: a root that is not our own folder is never deleted.
    if (remove_data && !is_own_data_root(paths.root)) {
        return fail(LauncherError::other(
            fmt::format("refusing to delete {}: not the launcher's own data folder", lossy_path_text(paths.root))));
    }

    if (remove_data) {
        release_launcher_lock(slot);
        QH_INFO(kTarget, "removing launcher data root", log::display("path", paths.root));
        if (auto removal = platform::remove_tree(paths.root); !removal.complete())
            QH_WARN(kTarget, "partial data delete: " + removal.describe());
    }

    if (auto err = platform::spawn_detached(uninstaller, {"/S"}))
        return fail(LauncherError::other(fmt::format("spawn uninstaller: {}", err.message())));

    QH_INFO(kTarget, "uninstaller spawned; launcher will exit");
    exit_after_uninstall(app);
    return {};
}

Status uninstall_launcher(const std::shared_ptr<AppHandle>& app, const AppPaths& paths, LauncherLockSlot& slot,
                          bool remove_data) {
    return uninstall_launcher_from(app, paths, slot, remove_data, platform::current_exe());
}

}  // namespace qh
