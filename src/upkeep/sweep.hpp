// The start-up sweep: what earlier runs left behind. No stage fails start-up; problems are
// logged (or ignored where that is the rule) and the sweep goes on.
#pragma once

#include <filesystem>
#include <string_view>

namespace qh {

// The private folders self-update downloads an installer into, one per update.
inline constexpr std::string_view kLauncherUpdateDirPrefix = "quillhaven-launcher-update-";

// Every stage in order: staging, versions a delete left part way, pid files, stale partial
// downloads, store collection, earlier launcher-update folders.
void run_startup_sweep(const std::filesystem::path& root);
// Removes the folders earlier self-updates of this user left behind (each holds a whole
// installer, often in memory-backed $XDG_RUNTIME_DIR).
void sweep_launcher_update_dirs();

// Empties staging/.
void sweep_staging(const std::filesystem::path& root);
// Removes what deletes left of the version folders they took out of sight.
void sweep_deleted_versions(const std::filesystem::path& root);
// Deletes downloads/*.part files, and verified *.archive files a failed extraction left, last
// written more than seven days before `now`.
void sweep_stale_downloads(const std::filesystem::path& root, std::filesystem::file_time_type now);
// Collects the content store: objects and ".part" files that no version has used for seven
// days before `now`.
void sweep_store(const std::filesystem::path& root, std::filesystem::file_time_type now);

}  // namespace qh
