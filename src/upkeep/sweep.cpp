/*
 * Removes leftovers under the data root, and launcher-update folders found by prefix, then has the
 * content store collected. The sweeps over folders share one pattern: list the entries, pass over
 * those that must stay, remove the rest one by one. An entry that cannot be removed does not stop
 * the loop, and no function returns a result, so run_startup_sweep always reaches its next stage.
 * It reads the clock once and measures the age of downloads and store objects against that same
 * moment.
 */
#include "upkeep/sweep.hpp"

#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "data/paths.hpp"
#include "games/pid_sweep.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "store/store.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("install::sweep");
constexpr auto kStaleAfter = kStoreGrace;  // seven days, for downloads and the store alike

}  // namespace

void sweep_staging(const fs::path& root) {
    // Nothing here tests age or name, so this has to run before new work is put into staging, or
    // that work is deleted too.
    for (const fs::path& path : platform::folder_entries(staging_dir(root))) {
        // A link is removed itself, never followed, and a mount is not entered: nothing
        // outside staging is touched.
        if (auto removal = platform::remove_tree(path); !removal.complete()) {
            QH_WARN(kTarget, fmt::format("startup sweep: failed to clean staging entry {}: {}", path.string(),
                                         removal.describe()));
        } else {
            QH_DEBUG(kTarget, fmt::format("startup sweep: removed staging entry {}", path.string()));
        }
    }
}

void sweep_deleted_versions(const fs::path& root) {
    for (const fs::path& path : platform::folder_entries(versions_dir(root))) {
        // Installed versions lie in the same folder; this name test is all that keeps them from
        // being removed below.
        if (!is_deleting_version_entry(path.filename().string())) continue;
        if (auto removal = platform::remove_tree(path); !removal.complete()) {
            QH_WARN(kTarget, fmt::format("startup sweep: failed to remove {}: {}", path.string(), removal.describe()));
        } else {
            QH_DEBUG(kTarget, fmt::format("startup sweep: removed {}", path.string()));
        }
    }
}

void sweep_stale_downloads(const fs::path& root, fs::file_time_type now) {
    for (const fs::path& path : platform::folder_entries(downloads_dir(root))) {
        const std::string name = path.filename().string();
        if (!name.ends_with(".part") && !name.ends_with(".archive")) continue;
        // The entry's own time, not a link target's.
        const auto st = platform::file_stat(path, false);
        // A folder stays even when its name ends in ".part".
        if (!st || st->kind == platform::FileKind::Directory) continue;
        const auto written = platform::modified_time(path);
        // A file with an unreadable time, or one later than `now` (say, after the clock was set
        // back), counts as fresh and stays.
        if (!written || *written > now) continue;
        // The comparison is strict: a file eight days old goes, one exactly seven days old stays.
        if (now - *written > kStaleAfter) (void)platform::remove_path(path);  // failures are ignored by rule
    }
}

void sweep_launcher_update_dirs() {
    for (const auto& dir : platform::earlier_private_dirs(kLauncherUpdateDirPrefix)) {
        if (auto removal = platform::remove_tree(dir); !removal.complete()) {
            QH_WARN(kTarget, fmt::format("startup sweep: failed to remove {}: {}", dir.string(), removal.describe()));
        } else {
            QH_DEBUG(kTarget, fmt::format("startup sweep: removed earlier launcher update {}", dir.string()));
        }
    }
}

void run_startup_sweep(const fs::path& root) {
    sweep_staging(root);
    sweep_deleted_versions(root);
    sweep_pid_files(root);
    // The records of dedicated servers are the adoption's to sweep, with the announcements
    // in the discovery folder that only it knows of.
    const auto now = fs::file_time_type::clock::now();
    sweep_stale_downloads(root, now);
    sweep_store(root, now);
    sweep_launcher_update_dirs();
}

void sweep_store(const fs::path& root, fs::file_time_type now) {
    StoreCollection collection;
    // The two clocks may count from different epochs, so the file time is converted, not copied as
    // a number.
    collection.now = std::chrono::file_clock::to_sys(now);
    collection.grace = kStaleAfter;
    auto freed = gc_store(root, collection);
    // A failed collection is only logged, and one that freed zero bytes logs nothing.
    if (!freed) {
        QH_WARN(kTarget, fmt::format("startup sweep: gc_store: {}", freed.error().display()));
    } else if (*freed > 0) {
        QH_INFO(kTarget, "startup sweep: gc_store freed", log::num("bytes", *freed));
    }
}

}  // namespace qh
