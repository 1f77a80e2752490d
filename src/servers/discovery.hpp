// The discovery folder, where dedicated servers announce themselves with one JSON file each,
// and the state object `watcher`: the map of those announcements kept current by a folder
// watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"
#include "platform/dir_watcher.hpp"

namespace qh {

inline constexpr const char* kDiscoveryTarget = QH_TARGET("discovery_watcher");

struct DiscoveryRecord {
    std::uint32_t schema_version = 0;
    std::string server_id;
    std::string name;
    std::string bind;
    std::uint16_t game_port = 0;
    std::uint16_t query_port = 0;
    std::uint32_t pid = 0;
    std::string started_at;
    std::string build_version;
    std::uint32_t max_players = 0;
    bool a2s_enabled = false;
    bool operator==(const DiscoveryRecord&) const = default;
};

inline const auto& json_record(json::tag<DiscoveryRecord>) {
    using D = DiscoveryRecord;
    static const auto r = json::record<D>(
        "DiscoveryRecord", json::required("schema_version", &D::schema_version),
        json::required("server_id", &D::server_id), json::required("name", &D::name),
        json::required("bind", &D::bind), json::required("game_port", &D::game_port),
        json::required("query_port", &D::query_port), json::required("pid", &D::pid),
        json::required("started_at", &D::started_at), json::required("build_version", &D::build_version),
        json::required("max_players", &D::max_players), json::required("a2s_enabled", &D::a2s_enabled));
    return r;
}

struct DiscoveryRecords {
    RecoverableMutex mutex;
    std::unordered_map<std::string, DiscoveryRecord> by_id;
};

// The state object `watcher`. It owns the watcher, so the watch lasts as long as the state.
struct DiscoveryMap {
    std::shared_ptr<DiscoveryRecords> records = std::make_shared<DiscoveryRecords>();
    std::unique_ptr<platform::DirWatcher> change_watcher;
};

// `Quillhaven/servers` under the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share), read on every call. Never relative to the working folder: any process
// sharing that folder could announce servers there. A message when no absolute data folder
// is known.
std::expected<std::filesystem::path, std::string> discovery_dir();

// The extension test of a discovery file: exactly "json", after the last dot of a name
// that is not only a leading dot.
bool has_json_extension(const std::filesystem::path& path);

// Reads one file into the map under its record's server id. A file that cannot be read
// (gone, not a regular file, over 1 MiB, not UTF-8) is skipped silently; one that does not
// parse is skipped with a warning.
void load_discovery_file(const std::filesystem::path& path, DiscoveryRecords& records);

enum class DiscoveryAction : std::uint8_t { Load, Remove, Ignore };
DiscoveryAction discovery_action(platform::FsEventKind kind, platform::RenameSide side);

void handle_discovery_event(DiscoveryRecords& records, const std::expected<platform::FsEvent, std::string>& event);

// Creates the folder, scans it and attaches the watcher; never fails (problems are logged
// and leave discovery partly or wholly off).
DiscoveryMap start_discovery_watcher();
DiscoveryMap start_discovery_watcher(const std::filesystem::path& dir);

std::vector<DiscoveryRecord> snapshot_discovery_records(DiscoveryRecords& records);

// For a server of ours known to have ended: removes <dir>/<server id>.json, but only when that
// file announces this very id, and its entry in `records` when one is given.
void forget_announcement(const std::filesystem::path& dir, const std::string& server_id, DiscoveryRecords* records);

}  // namespace qh
