/*
 * Starts the uninstaller that lies beside the running executable and, when asked, deletes the data
 * root first. The refusals come before the first change: no executable path, no uninstaller, or a
 * data root that is not the launcher's own. Then the lock is released, the data deleted, the
 * uninstaller started and the exit scheduled. Data that could not be deleted is reported as text
 * in the answer and does not stop the uninstall. The deleted root is remembered under a mutex for
 * the shell to ask about later.
 */
#include "maintenance/uninstall.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command/app_exit.hpp"
#include "log/log.hpp"
#include "platform/data_root.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/detached.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::launch");
constexpr auto kExitDelay = std::chrono::milliseconds(400);

void exit_after_uninstall(std::shared_ptr<AppHandle> app) { exit_after(std::move(app), kExitDelay); }

std::mutex removed_mutex;
// Set once the uninstaller has started, and only if the data was to go; it is set even when the
// delete left something behind.
std::optional<fs::path> removed_root;

}  // namespace

std::optional<fs::path> uninstalled_data_root() {
    std::lock_guard guard(removed_mutex);
    return removed_root;
}

bool is_own_data_root(const fs::path& root) {
    if (root.empty() || !root.is_absolute()) return false;
    const fs::path normal = root.lexically_normal();
    // A trailing slash leaves an empty file name, so "/data/app/" is judged by its parent path
    // "/data/app", which gives "app". For "/" the name stays empty and the root is refused.
    const fs::path name = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
    if (name != platform::kAppIdentifier) return false;
    // Both paths are resolved first, so a link to the home folder that bears the application's
    // name is refused as well.
    if (const char* home = std::getenv("HOME"); home && *home) {
        const auto h = platform::weakly_canonical_path(home);
        const auto r = platform::weakly_canonical_path(normal);
        if (h && r && *h == *r) return false;
    }
    return true;
}

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

// Collects failures instead of stopping at the first, so as much as possible is deleted. A root
// that does not exist gives the empty text, which lets a second call follow a complete delete.
std::string delete_data_root(const fs::path& root) {
    auto own = platform::file_stat(root, false);
    if (!own) return own.error() == ENOENT ? std::string() : fmt::format("could not read {}: {}", root.string(), system_text(own.error()));
    const bool linked = own->kind == platform::FileKind::Symlink;
    std::vector<std::string> left;
    // The link is followed only if the stat above saw one.
    auto folder = platform::Folder::open(root, linked);
    // ENOENT here can mean a link whose target is gone: there is nothing to empty, but the link
    // itself is still removed below.
    if (!folder && folder.error() != ENOENT) {
        left.push_back(fmt::format("could not open {}: {}", root.string(), system_text(folder.error())));
    } else if (folder) {
        // Of a folder the root links to, only what the launcher keeps there is ours.
        std::vector<std::string> names;
        if (linked) {
            names.assign(kDataRootEntries.begin(), kDataRootEntries.end());
        } else if (auto all = folder->names()) {
            names = std::move(*all);
        } else {
            left.push_back(fmt::format("could not list {}: {}", root.string(), system_text(all.error())));
        }
        for (const auto& name : names)
            if (auto removal = folder->remove_tree(name); !removal.complete()) left.push_back(removal.describe());
        // A linked root that could be opened always adds this line, so its text is never empty
        // even when each entry went.
        if (linked) {
            const auto target = platform::canonical_path(root);
            std::vector<std::string> others = folder->names().value_or(std::vector<std::string>{});
            // The launcher's own entries that are still there were reported by the loop above;
            // only foreign names remain, as in "with what is not the launcher's: notes.txt,
            // photos".
            std::erase_if(others, [](const std::string& n) {
                return std::find(kDataRootEntries.begin(), kDataRootEntries.end(), n) != kDataRootEntries.end();
            });
            std::sort(others.begin(), others.end());
            std::string kept = fmt::format("kept {}, the folder the data root linked to", target.value_or(root).string());
            if (!others.empty()) kept += fmt::format(", with what is not the launcher's: {}", fmt::join(others, ", "));
            left.push_back(std::move(kept));
        }
    }
    // For a link this removes the link and leaves its target; a real folder must be empty by now.
    const int err = linked ? platform::remove_file(root) : platform::remove_empty_folder(root);
    // A folder that kept something cannot go; that is already said.
    if (err != 0 && err != ENOENT && (linked || left.empty()))
        left.push_back(fmt::format("could not remove {}: {}", root.string(), system_text(err)));
    return fmt::format("{}", fmt::join(left, "; "));
}

Result<nlohmann::ordered_json> uninstall_launcher_from(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                                       LauncherLockSlot& slot, bool remove_data,
                                                       const std::expected<fs::path, std::error_code>& exe) {
    if (!exe) return fail(LauncherError::other(fmt::format("current_exe: {}", exe.error().message())));
    const fs::path dir = exe->parent_path();
    if (dir.empty() || !exe->has_filename()) return fail(LauncherError::other("running launcher exe has no parent directory"));
    const fs::path uninstaller = dir / kUninstallerName;
    // Tested before the data is touched, so that no data is deleted when there is no uninstaller
    // to start.
    if (!platform::file_stat(uninstaller, true)) {
        return fail(LauncherError::other(
            fmt::format("NSIS uninstaller not found at {} — was this build installed via the .exe installer?",
                        lossy_path_text(uninstaller))));
    }
    // Checked before anything changes: a root that is not our own folder is never deleted.
    if (remove_data && !is_own_data_root(paths.root)) {
        return fail(LauncherError::other(
            fmt::format("refusing to delete {}: not the launcher's own data folder", lossy_path_text(paths.root))));
    }

    // The parentheses matter: with braces, nlohmann's json may build the array [null] instead of
    // null.
    nlohmann::ordered_json answer(nullptr);
    if (remove_data) {
        // The lock file lies under the data root, so the lock is given up before the root is
        // deleted.
        release_launcher_lock(slot);
        QH_INFO(kTarget, "removing launcher data root", log::display("path", paths.root));
        // Read before the delete, because the link is gone afterwards. It only picks the log
        // level: for a link some text is expected.
        const auto own = platform::file_stat(paths.root, false);
        const bool linked = own && own->kind == platform::FileKind::Symlink;
        if (std::string left = delete_data_root(paths.root); !left.empty()) {
            if (linked) {
                QH_INFO(kTarget, fmt::format("data root {} was a link: {}", paths.root.string(), left));
            } else {
                QH_WARN(kTarget, "partial data delete: " + left);
            }
            answer = nlohmann::ordered_json{{"data_left", std::move(left)}};
        }
    }

    // A failed start returns before the exit is scheduled, so the launcher keeps running.
    if (auto err = platform::spawn_detached(uninstaller, {"/S"}))
        return fail(LauncherError::other(fmt::format("spawn uninstaller: {}", err.message())));

    QH_INFO(kTarget, "uninstaller spawned; launcher will exit");
    if (remove_data) {
        // Stored before the exit is scheduled, so the shell finds it when it asks.
        std::lock_guard guard(removed_mutex);
        removed_root = paths.root;
    }
    exit_after_uninstall(app);
    return answer;
}

Result<nlohmann::ordered_json> uninstall_launcher(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                                  LauncherLockSlot& slot, bool remove_data) {
    return uninstall_launcher_from(app, paths, slot, remove_data, platform::current_exe());
}

}  // namespace qh
