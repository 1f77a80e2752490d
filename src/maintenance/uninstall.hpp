// Uninstall: the uninstaller beside the launcher is started silently, after the data root
// was deleted when the user asked for that, and the launcher exits 400 ms later.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "command/app.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"

namespace qh {

// The uninstaller's file name in the launcher's folder.
inline constexpr const char* kUninstallerName = "uninstall";

// Whether a data root is one the launcher may delete as a whole: an absolute folder named
// after the application, never "/" nor the home folder.
bool is_own_data_root(const std::filesystem::path& root);

// Deletes the data root and says what it left, in words (empty when nothing). A folder on
// another file system is not entered. A root that is a link (the data moved to another disk)
// loses, through the link, only the launcher's own entries, then the link itself.
std::string delete_data_root(const std::filesystem::path& root);

// The command's body for the executable at `exe` (tests run it for a layout of their own).
// Answers null, or {"data_left": text} when the data delete left something.
Result<nlohmann::ordered_json> uninstall_launcher_from(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                                       LauncherLockSlot& slot, bool remove_data,
                                                       const std::expected<std::filesystem::path, std::error_code>& exe);
// The data root that an uninstall of this run deleted before it scheduled the exit, if any.
// The window's helpers keep writing into it until they end, so the shell deletes it once more
// when they have gone.
std::optional<std::filesystem::path> uninstalled_data_root();

// For the running launcher.
Result<nlohmann::ordered_json> uninstall_launcher(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                                  LauncherLockSlot& slot, bool remove_data);

}  // namespace qh
