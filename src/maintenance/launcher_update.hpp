// The launcher's self-update: a newer launcher announced in the manifest's `launcher` block
// is downloaded, checked against its digest and installed by its own installer, and the
// launcher starts again from its path a few seconds later.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/http.hpp"
#include "command/app.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"
#include "platform/file_writer.hpp"

namespace qh {

struct AvailableLauncherUpdate {
    std::string current_version;
    std::string latest_version;
    std::string download_url;
    std::uint64_t size_bytes = 0;
    std::string sha256;
};

nlohmann::ordered_json to_json(const AvailableLauncherUpdate& update);

using LauncherUpdateResult = Result<std::optional<AvailableLauncherUpdate>>;

// Whether the manifest body offers a launcher newer than `current_version`.
LauncherUpdateResult evaluate_launcher_update(std::string_view body, const Url& base_url,
                                              std::string_view current_version);
LauncherUpdateResult read_cached_update_manifest(const AppPaths& paths, std::string_view current_version);
LauncherUpdateResult fetch_update_manifest(const AppPaths& paths, const HttpClient& http,
                                           std::string_view current_version);
// The check inside its span; the running launcher's version unless told otherwise.
LauncherUpdateResult check_launcher_update(const AppPaths& paths, const HttpClient& http);

// The relaunch script: waits, starts the launcher named by its first argument, deletes itself.
std::string relaunch_script_text();
// Writes the script into `dir` and starts it with `exe` as its argument.
Status write_relaunch_script(const std::filesystem::path& exe, const std::filesystem::path& dir);

// The command's body for the executable at `exe` (tests give one of their own). `on_event`
// hears the download as an install's does: "downloading" {downloaded, total} a few times a
// second, then "verifying". `disk_space` tells the installer folder's free space (tests fake it).
Status apply_launcher_update_from(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                  const HttpClient& http, LauncherLockSlot& slot,
                                  const std::expected<std::filesystem::path, std::error_code>& exe,
                                  const ChannelRef& on_event = {},
                                  const platform::SpaceGuard::Probe& disk_space = qh::disk_space);
Status apply_launcher_update(const std::shared_ptr<AppHandle>& app, const AppPaths& paths, const HttpClient& http,
                             LauncherLockSlot& slot, const ChannelRef& on_event = {});

}  // namespace qh
