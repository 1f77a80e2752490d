#include "servers/discovery.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/data_root.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

// The file name without its extension; a name whose only dot leads is its own stem.
std::optional<std::string> stem_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (!valid_utf8(stem)) return std::nullopt;
    return stem;
}

void remove_by_stem(DiscoveryRecords& records, const std::filesystem::path& path) {
    const auto stem = stem_of(path);
    if (!stem) return;
    auto guard = lock_or_recover(records.mutex);
    records.by_id.erase(*stem);
}

}  // namespace

std::expected<std::filesystem::path, std::string> discovery_dir() {
    auto home = platform::resolve_data_home();
    if (!home) return home;
    return *home / "Quillhaven" / "servers";
}

bool has_json_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == "json";
}

void load_discovery_file(const std::filesystem::path& path, DiscoveryRecords& records) {
    if (!has_json_extension(path)) return;
    auto bytes = read_whole_file(path, kDiscoveryFileCap);
    if (!bytes || !valid_utf8(*bytes)) return;
    auto record = json::parse<DiscoveryRecord>(*bytes);
    if (!record) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery file {} parse error: {}", path.string(), record.error().message));
        return;
    }
    auto guard = lock_or_recover(records.mutex);
    records.by_id.insert_or_assign(record->server_id, std::move(*record));
}

DiscoveryAction discovery_action(platform::FsEventKind kind, platform::RenameSide side) {
    using K = platform::FsEventKind;
    using S = platform::RenameSide;
    switch (kind) {
        case K::Create:
        case K::ModifyAny:
        case K::ModifyData:
        case K::ModifyOther: return DiscoveryAction::Load;
        case K::ModifyName:
            if (side == S::To) return DiscoveryAction::Load;
            if (side == S::From) return DiscoveryAction::Remove;
            return DiscoveryAction::Ignore;
        case K::Remove: return DiscoveryAction::Remove;
        case K::ModifyMetadata:
        case K::Access:
        case K::Any:
        case K::Other: return DiscoveryAction::Ignore;
    }
    return DiscoveryAction::Ignore;
}

void handle_discovery_event(DiscoveryRecords& records, const std::expected<platform::FsEvent, std::string>& event) {
    if (!event) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery watcher error: {}", event.error()));
        return;
    }
    const DiscoveryAction action = discovery_action(event->kind, event->side);
    for (const auto& path : event->paths) {
        if (action == DiscoveryAction::Load) load_discovery_file(path, records);
        else if (action == DiscoveryAction::Remove) remove_by_stem(records, path);
    }
}

DiscoveryMap start_discovery_watcher() {
    auto dir = discovery_dir();
    if (!dir) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery dir {} not creatable: {} — discovery disabled",
                                              "Quillhaven/servers", dir.error()));
        return DiscoveryMap{};
    }
    return start_discovery_watcher(*dir);
}

DiscoveryMap start_discovery_watcher(const std::filesystem::path& dir) {
    DiscoveryMap map;
    std::string why;
    if (const std::error_code ec = platform::make_folders(dir)) {
        why = LauncherError::io(ec).text();
    } else if (const auto st = platform::file_stat(dir, true); !st || st->kind != platform::FileKind::Directory) {
        // Gone again, or something else in its place, is no folder; any other failure says itself.
        const bool said = !st && st.error() != ENOENT && st.error() != ENOTDIR;
        why = LauncherError::io_errno(said ? st.error() : ENOTDIR).text();
    }
    if (!why.empty()) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery dir {} not creatable: {} — discovery disabled", dir.string(), why));
        return map;
    }

    for (const std::filesystem::path& path : platform::folder_entries(dir))
        if (has_json_extension(path)) load_discovery_file(path, *map.records);

    auto watcher = platform::DirWatcher::create(
        [records = map.records](std::expected<platform::FsEvent, std::string> event) {
            handle_discovery_event(*records, event);
        });
    if (!watcher) {
        QH_WARN(kDiscoveryTarget, fmt::format("failed to create discovery watcher: {}", watcher.error()));
        return map;
    }
    if (auto watching = (*watcher)->watch(dir); !watching) {
        QH_WARN(kDiscoveryTarget, fmt::format("failed to watch discovery dir {}: {}", dir.string(), watching.error()));
        return map;
    }
    QH_INFO(kDiscoveryTarget, fmt::format("discovery watcher attached to {}", dir.string()));
    map.change_watcher = std::move(*watcher);
    return map;
}

std::vector<DiscoveryRecord> snapshot_discovery_records(DiscoveryRecords& records) {
    auto guard = lock_or_recover(records.mutex);
    std::vector<DiscoveryRecord> out;
    out.reserve(records.by_id.size());
    for (const auto& [_, r] : records.by_id) out.push_back(r);
    return out;
}

void forget_announcement(const std::filesystem::path& dir, const std::string& server_id, DiscoveryRecords* records) {
    if (dir.empty() || server_id.empty()) return;
    const std::filesystem::path file = dir / (server_id + ".json");
    if (file.filename().string() != server_id + ".json") return;  // an id that would name another place
    auto bytes = read_whole_file(file, kDiscoveryFileCap);
    if (!bytes) return;
    auto record = json::parse<DiscoveryRecord>(*bytes);
    if (!record || record->server_id != server_id) return;
    (void)platform::remove_path(file);
    if (!records) return;
    auto guard = lock_or_recover(records->mutex);
    if (const auto it = records->by_id.find(server_id); it != records->by_id.end() && it->second == *record) {
        records->by_id.erase(it);
    }
}

}  // namespace qh
