// The discovery folder, where dedicated servers announce themselves with one JSON file each,
// and the state object `watcher`: the map of those announcements kept current by a folder
// watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"
#include "platform/dir_watcher.hpp"
#include "platform/process.hpp"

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
    // Not in the file: the announced process when the file was read, if that process can have
    // written it; none when it had ended, or started after the file was last written (another
    // process under a reused pid). An identity that says too little means "cannot tell".
    std::optional<platform::ProcessIdentity> writer;

    // The announcement itself, the file's eleven fields.
    bool operator==(const DiscoveryRecord& o) const {
        return schema_version == o.schema_version && server_id == o.server_id && name == o.name && bind == o.bind &&
               game_port == o.game_port && query_port == o.query_port && pid == o.pid && started_at == o.started_at &&
               build_version == o.build_version && max_players == o.max_players && a2s_enabled == o.a2s_enabled;
    }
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
    // Files skipped with a warning: each is named once, until it is read or removed.
    std::set<std::string> warned;
};

// Files remembered as warned about, at most.
inline constexpr std::size_t kWarnedDiscoveryFilesKept = 4096;
// How much later than the file's last write its writer may seem to have started: the start is
// known to a clock tick, placed on the wall clock now.
inline constexpr std::int64_t kAnnouncementSlackNs = 2'000'000'000;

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
// (gone, over its cap, not UTF-8) is skipped silently; one that does not parse, and one that is
// not a regular file of this user or root (a link, another user's file), is skipped with a
// warning, the latter once per file.
void load_discovery_file(const std::filesystem::path& path, DiscoveryRecords& records);

// The announced process of `pid` if it can have written a file last written at `written_ns`.
std::optional<platform::ProcessIdentity> announcement_writer(std::uint32_t pid, std::int64_t written_ns);

enum class DiscoveryAction : std::uint8_t { Load, Remove, Ignore };
DiscoveryAction discovery_action(platform::FsEventKind kind, platform::RenameSide side);

void handle_discovery_event(DiscoveryRecords& records, const std::expected<platform::FsEvent, std::string>& event);

// Creates the folder (0700) when missing, scans it and attaches the watcher; never fails
// (problems are logged and leave discovery partly or wholly off). A folder that another user
// owns or others may write is not read at all.
DiscoveryMap start_discovery_watcher();
DiscoveryMap start_discovery_watcher(const std::filesystem::path& dir);

std::vector<DiscoveryRecord> snapshot_discovery_records(DiscoveryRecords& records);
// The records whose writer still runs, or cannot be told to have ended: only these count as
// running servers and hold ports.
std::vector<DiscoveryRecord> snapshot_live_announcements(DiscoveryRecords& records);

// For a server of ours known to have ended: removes <dir>/<server id>.json, but only when that
// file announces this very id, and its entry in `records` when one is given.
void forget_announcement(const std::filesystem::path& dir, const std::string& server_id, DiscoveryRecords* records);

}  // namespace qh
