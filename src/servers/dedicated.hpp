// The dedicated-server actions behind the commands: server profiles, start and list, status,
// and the admin actions (stop, kick, broadcast) on servers this launcher started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/app_config.hpp"
#include "base/time.hpp"
#include "net/http.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "servers/discovery.hpp"
#include "servers/port_allocator.hpp"
#include "servers/server_registry.hpp"
#include "servers/server_status.hpp"

namespace qh {

inline constexpr const char* kDedicatedTarget = QH_TARGET("commands::dedicated");

// The page's row of one server: source "launcher" (started here) or "external" (from the
// discovery folder).
struct ServerListing {
    std::string server_id;
    std::string source;
    std::optional<std::string> profile_name;
    std::optional<std::string> version;
    std::string name;
    std::string bind;
    ServerPorts ports;
    std::uint32_t pid = 0;
    std::string started_at;
    std::string build_version;
    std::uint32_t max_players = 0;
    bool a2s_enabled = false;
    bool admin_available = false;
};

inline const auto& json_record(json::tag<ServerListing>) {
    using L = ServerListing;
    static const auto r = json::record<L>(
        "ServerListing", json::required("server_id", &L::server_id), json::required("source", &L::source),
        json::optional("profile_name", &L::profile_name), json::optional("version", &L::version),
        json::required("name", &L::name), json::required("bind", &L::bind),
        json::required("game_port", json::nested(&L::ports, &ServerPorts::game)),
        json::required("query_port", json::nested(&L::ports, &ServerPorts::query)),
        json::required("pid", &L::pid), json::required("started_at", &L::started_at),
        json::required("build_version", &L::build_version), json::required("max_players", &L::max_players),
        json::required("a2s_enabled", &L::a2s_enabled), json::required("admin_available", &L::admin_available));
    return r;
}

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string listing_time(const UtcDateTime& t);
ServerListing launcher_row(const RunningServer& server);
ServerListing external_row(const DiscoveryRecord& record);

using PathsPtr = std::shared_ptr<AppPaths>;
using HttpPtr = std::shared_ptr<HttpClient>;
using RegistryPtr = std::shared_ptr<ServerRegistry>;
using AllocatorPtr = std::shared_ptr<PortAllocator>;
using DiscoveryPtr = std::shared_ptr<DiscoveryMap>;

// Profile and server names: not blank, no control characters, at most the page's 64
// characters (UTF-16 code units, as its fields count) when `limited`. The error names the field.
inline constexpr std::size_t kProfileNameLimit = 64;
Status check_profile_text(std::string_view field, std::string_view text, bool limited = true);
Status check_profile_names(const ServerProfile& profile);

Result<std::vector<ServerProfile>> list_server_profiles(PathsPtr paths);
Status save_server_profile(PathsPtr paths, ServerProfile profile);
Status delete_server_profile(PathsPtr paths, std::string name);

// How a server this run started ended, while that is recent: {server_id, status, ran_ms},
// or null. The page asks when a row of its own goes away without a Stop.
Result<nlohmann::ordered_json> dedicated_server_exit(RegistryPtr registry, std::string server_id);

// Refuses ports that a listed server or another program holds before anything is spawned.
Result<ServerListing> start_dedicated_server(PathsPtr paths, RegistryPtr registry, AllocatorPtr allocator,
                                             DiscoveryPtr watcher, ServerProfile profile);
std::vector<ServerListing> list_dedicated_servers(RegistryPtr registry, DiscoveryPtr watcher);

// A server of ours (started by this run or adopted) that runs from the version's folder, as
// a version delete names it: its name in quotes and its profile.
std::optional<std::string> server_of_version(ServerRegistry& registry, const std::filesystem::path& root,
                                             const std::string& version);

Result<ServerStatus> query_dedicated_server(HttpPtr http, RegistryPtr registry, DiscoveryPtr watcher,
                                            std::string server_id);

// The trimmed content of a token file; a token with control characters is refused before
// it could go into a header.
Result<std::string> read_admin_token(const std::filesystem::path& path);
Status stop_dedicated_server(HttpPtr http, RegistryPtr registry, std::string server_id, bool graceful,
                             std::optional<std::uint32_t> grace_seconds);
Status kick_player(HttpPtr http, RegistryPtr registry, std::string server_id, std::int32_t peer_id);
Status broadcast_message(HttpPtr http, RegistryPtr registry, std::string server_id, std::string message);

}  // namespace qh
