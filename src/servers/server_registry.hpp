// The state object `registry`: dedicated servers this run of the launcher started and has
// not yet seen end, their start and their exit watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "data/app_config.hpp"
#include "data/lock.hpp"
#include "data/server_settings.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"
#include "servers/discovery.hpp"
#include "servers/port_allocator.hpp"

namespace qh {

inline constexpr const char* kServerRegistryTarget = QH_TARGET("server_registry");

struct RunningServer {
    std::string server_id;
    ServerSettings settings;
    ServerPorts ports;
    std::filesystem::path admin_token_file;
    UtcDateTime started_at;
    std::uint32_t pid = 0;
    // Who the pid named at the start, read then or by the run that started it. A server of an
    // earlier run is not ours to reap, so its pid may be reused: a forced stop checks it first.
    std::optional<platform::ProcessIdentity> identity;
};

struct ServerSpawnRequest {
    ServerProfile profile;
    ServerPorts ports;  // as allotted; the profile's own are only what it asked for
    std::filesystem::path exe;
    std::filesystem::path admin_token_file;
    std::string admin_token;
    std::filesystem::path discovery_dir;
    bool no_steam = false;
    // Where a Windows server runs through Wine (the data root's prefix).
    std::filesystem::path wine_prefix;
};

// How a started server ended, kept a short while so that the page can say why a row it had
// just shown went away.
struct ServerExit {
    std::string server_id;
    std::string status;        // "exit code 4", "signal 9"
    std::uint64_t ran_ms = 0;  // from the start to the end that was seen
    std::chrono::steady_clock::time_point seen;
};

struct ServerRegistry {
    RecoverableMutex mutex;
    std::unordered_map<std::string, RunningServer> servers;  // by server id
    std::vector<ServerExit> exits;                           // the latest few, oldest first
};

// Exits are kept this long, and at most this many.
inline constexpr std::chrono::seconds kServerExitKept{60};
inline constexpr std::size_t kServerExitsKept = 32;

void record_server_exit(ServerRegistry& registry, ServerExit exit);
// The kept exit of a server this run started, if it ended within kServerExitKept.
std::optional<ServerExit> recent_server_exit(ServerRegistry& registry, std::string_view server_id);

// The server's command line after the program: 21 to 24 elements.
std::vector<std::string> dedicated_server_arguments(const ServerSpawnRequest& request, std::string_view server_id);

// Writes the token file, starts the server in a session of its own, records it and starts
// its exit watcher. On any failure after the token file was written the file is deleted;
// the game port stays the caller's to give back.
Result<RunningServer> spawn_dedicated_server(const std::shared_ptr<ServerRegistry>& registry, ServerSpawnRequest request,
                                             const std::shared_ptr<PortAllocator>& allocator);

// Servers an earlier run started that still run as the very processes it started: each is
// recorded again, with its game port and an exit watcher. A server that has ended is swept
// away with its token, its record and its announcement (from the folder and from
// `announcements` when given), which it could not remove itself.
void adopt_launched_servers(const std::shared_ptr<ServerRegistry>& registry,
                            const std::shared_ptr<PortAllocator>& allocator, const std::filesystem::path& tokens_dir,
                            const std::filesystem::path& discovery_dir, DiscoveryRecords* announcements = nullptr);

// A copy of the record whose id equals `server_id` byte for byte.
std::optional<RunningServer> get_running_server(ServerRegistry& registry, std::string_view server_id);
std::vector<RunningServer> snapshot_running_servers(ServerRegistry& registry);

}  // namespace qh
