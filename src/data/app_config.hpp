// The settings record and its file, config/settings.json. No copy stays in memory: every
// user loads the file, and every change is a load, one change and an immediate save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/url.hpp"
#include "data/server_settings.hpp"

namespace qh {

// A named set of dedicated-server options, kept inside AppConfig. `settings.profile` is the
// profile's name; a port left out is chosen at the start.
struct ServerProfile {
    ServerSettings settings;
    std::string server_description;
    std::uint32_t max_players = 0;
    std::optional<std::uint16_t> game_port;
    std::optional<std::uint16_t> query_port;
    bool operator==(const ServerProfile&) const = default;
};

struct AppConfig {
    std::string manifest_base_url;
    std::string channel;
    std::optional<std::string> last_played_version;
    bool use_steam = true;
    std::vector<ServerProfile> server_profiles;
    bool operator==(const AppConfig&) const = default;
};

inline constexpr std::string_view default_manifest_base_url = "https://releases.quillhaven.example/tooling/releases/";
inline constexpr std::string_view default_channel = "qa";

AppConfig default_app_config();

inline const auto& json_record(json::tag<ServerProfile>) {
    using P = ServerProfile;
    using S = ServerSettings;
    const auto in = [](auto member) { return json::nested(&P::settings, member); };
    static const auto r = json::record<P>(
        "ServerProfile", json::required("name", in(&S::profile)), json::required("version", in(&S::version)),
        json::required("server_name", in(&S::name)),
        json::defaulted("server_description", &P::server_description, ""),
        json::required("max_players", &P::max_players), json::required("bind", in(&S::bind)),
        json::optional("game_port", &P::game_port), json::required("query_bind", in(&S::query_bind)),
        json::optional("query_port", &P::query_port), json::defaulted("a2s_enabled", in(&S::a2s_enabled), true),
        json::defaulted("public_player_names", in(&S::public_player_names), false));
    return r;
}

inline const auto& json_record(json::tag<AppConfig>) {
    using C = AppConfig;
    static const auto r = json::record<C>(
        "AppConfig", json::defaulted("manifest_base_url", &C::manifest_base_url, std::string(default_manifest_base_url)),
        json::defaulted("channel", &C::channel, std::string(default_channel)),
        json::optional("last_played_version", &C::last_played_version),
        json::defaulted("use_steam", &C::use_steam, true),
        json::defaulted("server_profiles", &C::server_profiles, std::vector<ServerProfile>{}));
    return r;
}

// Trims white space; a non-empty result's path gets a final "/" unless it has one. The "/"
// goes before a query or a fragment, which are kept as given.
std::string ensure_trailing_slash(std::string_view url);
AppConfig normalize_app_config(AppConfig config);

std::expected<AppConfig, json::Error> read_app_config(std::string_view bytes);
std::expected<ServerProfile, json::Error> read_server_profile_arg(const nlohmann::json& value);
std::string write_app_config(const AppConfig& config);  // compact, for the page
nlohmann::ordered_json write_server_profiles(const std::vector<ServerProfile>& profiles);

// The file's record, normalised; the defaults when there is no file or it does not parse.
// Io when the file exists but cannot be read.
Result<AppConfig> load_app_config(const std::filesystem::path& root);
// Writes the indented form through write_atomic. A file that did not parse is first moved
// aside to settings.json.corrupt-<UTC time> (with a WARN), so that nothing it held is lost.
// A record whose file would pass kSettingsFileCap is refused with Io, naming the limit, and
// nothing on disk changes.
Status save_app_config(const std::filesystem::path& root, const AppConfig& config);

// Runs load, `change`, save under the one settings mutex of the process, so that overlapping
// changes of different commands do not undo each other. Returns the record as saved.
Result<AppConfig> update_app_config(const std::filesystem::path& root, const std::function<void(AppConfig&)>& change);

// The settings' manifest base URL: nothing when it is empty, Url when it is no absolute URL;
// a failure to load the settings comes first.
Result<std::optional<Url>> configured_base_url(const std::filesystem::path& root);

}  // namespace qh
