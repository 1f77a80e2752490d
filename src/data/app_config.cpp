/*
 * Loads, normalises and saves the settings record, with the file on disk as the only copy. Reading
 * sorts the file into four outcomes, so that a missing or malformed one yields defaults while a
 * system error reaches the caller. Saving checks the size, moves a malformed file aside and then
 * writes atomically. Only update_app_config takes the mutex; a direct load followed by a save is
 * not protected from other changes.
 */
#include "data/app_config.hpp"

#include <algorithm>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "data/lock.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"
#include "base/text.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("config");

std::string_view trim(std::string_view s) { return trim_white_space(s); }

enum class ReadOutcome { Missing, Unreadable, NotSettings, Read };

// Reads the whole file; Missing when its metadata cannot be had. Something that is not a
// regular file, or is larger than any settings file, is no settings record: NotSettings,
// which loads as the defaults like content that does not parse.
ReadOutcome read_file(const fs::path& path, std::string& out, int& err) {
    if (!platform::file_stat(path, true)) return ReadOutcome::Missing;
    auto bytes = read_regular_file(path, kSettingsFileCap);
    if (!bytes) {
        if (bytes.error().reason != ReadRefusal::System) return ReadOutcome::NotSettings;
        const auto os = bytes.error().error.os_error();
        // An error without an OS code is reported as EIO, so that Unreadable comes with an errno
        // the caller can wrap.
        err = os ? os->value() : EIO;
        return ReadOutcome::Unreadable;
    }
    out = std::move(*bytes);
    return ReadOutcome::Read;
}

// Compact UTC time without separators such as ":", fit for a file name. The text is 16 characters
// for a four-digit year, well inside the buffer.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// A settings file that does not parse is kept under a new name before it is replaced.
Status move_aside_if_corrupt(const fs::path& path) {
    std::string bytes;
    int err = 0;
    const auto outcome = read_file(path, bytes, err);
    if (outcome == ReadOutcome::Missing || outcome == ReadOutcome::Unreadable) return {};
    // The reason logged for NotSettings; a file that was read but did not parse replaces it with
    // the parser's message.
    std::string why = "not a regular file, or larger than any settings file";
    if (outcome == ReadOutcome::Read) {
        auto parsed = read_app_config(bytes);
        if (parsed) return {};
        why = parsed.error().message;
    }
    fs::path aside = path;
    aside += ".corrupt-" + utc_stamp();
    std::expected<bool, std::error_code> taken;
    // Looks for a free name, so that an earlier copy keeps its own. If ".corrupt-<stamp>" is
    // taken, n = 1 tries ".corrupt-<stamp>-1", then "-2" and so on, with a fresh stamp each time.
    // The loop also ends when the check itself fails, which the next line tells apart from a free
    // name.
    for (int n = 1; (taken = platform::exists_nofollow(aside)) && *taken; ++n) {
        aside = path;
        aside += fmt::format(".corrupt-{}-{}", utc_stamp(), n);
    }
    if (!taken) return fail(LauncherError::io(taken.error()));
    if (const int err = platform::rename_path(path, aside); err != 0) return fail(LauncherError::io_errno(err));
    QH_WARN(kTarget, "settings file did not parse; moved aside before saving", log::display("path", path),
            log::display("moved_to", aside), log::display("error", std::string_view(why)));
    return {};
}

// A function-local static, built on first use, so every caller in the process shares one mutex.
RecoverableMutex& settings_mutex() {
    static RecoverableMutex m;
    return m;
}

}  // namespace

AppConfig default_app_config() {
    AppConfig c;
    c.manifest_base_url = std::string(default_manifest_base_url);
    c.channel = std::string(default_channel);
    c.last_played_version = std::nullopt;
    c.use_steam = true;
    return c;
}

std::string ensure_trailing_slash(std::string_view url) {
    const std::string_view t = trim(url);
    if (t.empty()) return {};
    // With no "?" or "#", find_first_of gives npos and min makes it the whole length. For
    // "a/b?x=1" path_end is 3, so "a/b" gains its slash and the result is "a/b/?x=1".
    const std::size_t path_end = std::min(t.find_first_of("?#"), t.size());
    std::string out(t.substr(0, path_end));
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += t.substr(path_end);
    return out;
}

// The blank check comes first because ensure_trailing_slash leaves blank text empty; after both
// steps the base URL is non-empty and trimmed. Other fields pass unchanged.
AppConfig normalize_app_config(AppConfig config) {
    if (trim(config.manifest_base_url).empty()) config.manifest_base_url = std::string(default_manifest_base_url);
    config.manifest_base_url = ensure_trailing_slash(config.manifest_base_url);
    return config;
}

std::expected<AppConfig, json::Error> read_app_config(std::string_view bytes) { return json::parse<AppConfig>(bytes); }

std::expected<ServerProfile, json::Error> read_server_profile_arg(const nlohmann::json& value) {
    return json::from_value<ServerProfile>(value);
}

std::string write_app_config(const AppConfig& config) { return json::dump_compact(config); }

nlohmann::ordered_json write_server_profiles(const std::vector<ServerProfile>& profiles) {
    return json::to_json(profiles);
}

Result<AppConfig> load_app_config(const fs::path& root) {
    std::string bytes;
    int err = 0;
    switch (read_file(settings_path(root), bytes, err)) {
        case ReadOutcome::Missing: return default_app_config();
        case ReadOutcome::Unreadable: return fail(LauncherError::io_errno(err));
        case ReadOutcome::NotSettings: return normalize_app_config(default_app_config());
        case ReadOutcome::Read: break;
    }
    // A parse failure is not an error here: the defaults are returned and the file stays untouched
    // until a save moves it aside.
    auto parsed = read_app_config(bytes);
    return normalize_app_config(parsed ? std::move(*parsed) : default_app_config());
}

Status save_app_config(const fs::path& root, const AppConfig& config) {
    const fs::path path = settings_path(root);
    // Refused before anything changes: a file over the limit would read back as the defaults.
    const std::string body = json::dump_pretty(config);
    if (body.size() > kSettingsFileCap) return fail(over_file_cap(path, body.size(), kSettingsFileCap));
    if (const std::error_code ec = platform::make_folders(path.parent_path())) return fail(LauncherError::io(ec));
    // Last step before the write: should the write fail, the malformed content still exists under
    // its new name. A file that parses is left in place for the write to replace.
    QH_TRY(move_aside_if_corrupt(path));
    // The base URL may carry credentials: the file is the user's alone.
    return write_atomic(path, body, kSettingsFileCap, 0600);
}

Result<AppConfig> update_app_config(const fs::path& root, const std::function<void(AppConfig&)>& change) {
    // Held until return, so load, change and save are one step to other callers of this function.
    // `change` therefore runs under the lock.
    auto guard = lock_or_recover(settings_mutex());
    auto config = load_app_config(root);
    if (!config) return config;
    change(*config);
    // If the save fails, its error is returned instead of the changed record, so a caller never
    // takes an unsaved change for a stored one.
    QH_TRY(save_app_config(root, *config));
    return config;
}

Result<std::optional<Url>> configured_base_url(const fs::path& root) {
    QH_TRY_ASSIGN(auto config, load_app_config(root));
    if (config.manifest_base_url.empty()) return std::optional<Url>();
    QH_TRY_ASSIGN(auto base, Url::parse(config.manifest_base_url));
    return std::optional<Url>(std::move(base));
}

}  // namespace qh
