/*
 * Keeps a map of server announcements in step with the JSON files of one folder.
 * start_discovery_watcher makes or checks the folder, loads the files already in it, then attaches
 * a watcher whose events go through the same load_discovery_file or drop a record by its file
 * name. The watcher's callback and the returned DiscoveryMap share one DiscoveryRecords, whose
 * mutex is taken for map access and not while files are read or processes looked up. Readers get
 * copies: snapshot_discovery_records gives every record, snapshot_live_announcements leaves out
 * those whose process is known to have ended.
 */
#include "servers/discovery.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/data_root.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

// The file name without its extension; a name whose only dot leads is its own stem.
std::optional<std::string> stem_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // For example "a.b.json" gives "a.b", and ".json" stays ".json".
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // The map's ids come from files that passed the UTF-8 check, so a name that fails it is not
    // worth looking up.
    if (!valid_utf8(stem)) return std::nullopt;
    return stem;
}

// The file may be gone by now, so its server id cannot be read from it. The stem stands in for the
// id, which relies on a file being named after the server id it announces.
void remove_by_stem(DiscoveryRecords& records, const std::filesystem::path& path) {
    const auto stem = stem_of(path);
    auto guard = lock_or_recover(records.mutex);
    records.warned.erase(path.string());  // a file that comes back under this name is another file
    if (stem) records.by_id.erase(*stem);
}

// Names a skipped file once: a scan or an event that meets it again says nothing.
void skip_with_warning(DiscoveryRecords& records, const std::filesystem::path& path, std::string_view why) {
    {
        // The lock ends with this block, so that the log line below is written without holding up
        // readers of the map.
        auto guard = lock_or_recover(records.mutex);
        if (!records.warned.insert(path.string()).second) return;
        // One path over the limit drops one entry: the first in sort order, not the oldest, and
        // the next one if the first is the path just added. A dropped file that is met again is
        // named again.
        if (records.warned.size() > kWarnedDiscoveryFilesKept) {
            auto drop = records.warned.begin();
            if (*drop == path.string()) ++drop;
            records.warned.erase(drop);
        }
    }
    QH_WARN(kDiscoveryTarget, fmt::format("discovery file {} skipped: {}", path.string(), why));
}

// Who may put a file in the user's discovery folder and be believed.
bool trusted_owner(std::uint32_t uid) { return uid == platform::current_user_id() || uid == 0; }

// Why a folder cannot be read for announcements, or "" when it can.
std::string untrusted_folder(const platform::FileStat& st) {
    if (!trusted_owner(st.owner)) return fmt::format("it belongs to another user (uid {})", st.owner);
    // The mask 022 picks the write bits of group and others: 0755 gives 0 and passes, 0775 gives
    // 020 and is refused. Read access for others does not matter here.
    if ((st.mode & 022) != 0) return fmt::format("others can write to it (mode {:04o})", st.mode);
    return {};
}

}  // namespace

// Builds the path without touching the disk; start_discovery_watcher creates the folder.
std::expected<std::filesystem::path, std::string> discovery_dir() {
    auto home = platform::resolve_data_home();
    if (!home) return home;
    return *home / "Quillhaven" / "servers";
}

// The comparison is exact, so "x.JSON" and "x.json.tmp" are both refused. A file written under
// such a temporary name is picked up when it is renamed to end in ".json".
bool has_json_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == "json";
}

// Has three outcomes: no value when the process cannot be the writer, an empty identity when that
// cannot be told, and the full identity otherwise. With the slack of 2 seconds, a file written at
// second 100 accepts a process that seems to have started at 101.5 and refuses one at 102.5.
std::optional<platform::ProcessIdentity> announcement_writer(std::uint32_t pid, std::int64_t written_ns) {
    auto identity = platform::process_identity(pid);
    if (!identity) {
        // ESRCH means that no process has this pid, which is a firm answer; other errors leave the
        // question open.
        if (identity.error().value() == ESRCH) return std::nullopt;
        return platform::ProcessIdentity{};  // the system could not say
    }
    const auto started = platform::process_start_unix_ns(*identity);
    if (!started) return platform::ProcessIdentity{};
    // A process that started after the file's last write cannot have written it.
    if (*started > written_ns + kAnnouncementSlackNs) return std::nullopt;
    return *identity;
}

// The checks run from the cheapest to the dearest, and each refusal leaves the map as it was: a
// file that turns bad keeps its earlier record until it is removed or read again.
void load_discovery_file(const std::filesystem::path& path, DiscoveryRecords& records) {
    if (!has_json_extension(path)) return;
    auto read = read_regular_file_no_link(path, kDiscoveryFileCap);
    if (!read) {
        // A folder or a link under a .json name gets a warning. ELOOP is what the system reports
        // when a link is met where none may be followed.
        const auto os = read.error().error.os_error();
        if (read.error().reason == ReadRefusal::NotRegularFile || (os && os->value() == EISDIR))
            skip_with_warning(records, path, "not a regular file");
        else if (os && os->value() == ELOOP) skip_with_warning(records, path, "it is a link");
        // Other failures end here without a word, such as a file that was removed between the
        // event and the read.
        return;
    }
    // The owner comes with the bytes in one read result, so no second look at the path is needed,
    // which might meet another file.
    if (!trusted_owner(read->stat.owner)) {
        skip_with_warning(records, path, fmt::format("it belongs to another user (uid {})", read->stat.owner));
        return;
    }
    if (!valid_utf8(read->bytes)) return;
    auto record = json::parse<DiscoveryRecord>(read->bytes);
    if (!record) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery file {} parse error: {}", path.string(), record.error().message));
        return;
    }
    // Looked up at load time, while the pid most likely still names the announcer;
    // snapshot_live_announcements later compares against this identity. It is done before the
    // lock, as it asks the system.
    record->writer = announcement_writer(record->pid, read->stat.modified_ns);
    auto guard = lock_or_recover(records.mutex);
    // A file that could be read starts afresh: if it is refused later, it is named again.
    records.warned.erase(path.string());
    // The key is the id inside the file, not the file name. A second file with the same id
    // replaces the first one's record.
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
        // A rename has two halves: the new name is loaded like a new file and the old name is
        // dropped like a removed one.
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
    // Reached only by a value outside the enumerators. The switch has no default, so that a
    // compiler can point out a new kind that is not handled.
    return DiscoveryAction::Ignore;
}

void handle_discovery_event(DiscoveryRecords& records, const std::expected<platform::FsEvent, std::string>& event) {
    if (!event) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery watcher error: {}", event.error()));
        return;
    }
    const DiscoveryAction action = discovery_action(event->kind, event->side);
    // One event may carry several paths, and the same action applies to each of them.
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
        // The records pointer is set even here, so callers can take snapshots of an empty map
        // without a special case.
        return DiscoveryMap{};
    }
    return start_discovery_watcher(*dir);
}

// Each early return still gives a usable map. Before the scan it is empty; after the scan, a
// watcher that fails leaves the scanned records in place without updates.
DiscoveryMap start_discovery_watcher(const std::filesystem::path& dir) {
    DiscoveryMap map;
    std::string why;
    // Decides how the folder is made. Either way it is looked at again below, and untrusted_folder
    // judges its owner and mode, so an existing folder gets no trust from being there first.
    const bool existed = platform::file_stat(dir, false).has_value();
    if (!existed) {
        // Made private, so that only the user's own servers can announce themselves.
        if (auto made = platform::ensure_private_dir(dir); !made) why = made.error().text();
    } else if (const std::error_code ec = platform::make_folders(dir)) {
        why = LauncherError::io(ec).text();
    }
    std::optional<platform::FileStat> folder;
    if (why.empty()) {
        if (const auto st = platform::file_stat(dir, true); !st || st->kind != platform::FileKind::Directory) {
            // Gone again, or something else in its place, is no folder; any other failure says itself.
            const bool said = !st && st.error() != ENOENT && st.error() != ENOTDIR;
            // Examples: EACCES is reported as itself, while a missing folder or a plain file in
            // its place is reported as ENOTDIR.
            why = LauncherError::io_errno(said ? st.error() : ENOTDIR).text();
        } else {
            folder = *st;
        }
    }
    if (!why.empty()) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery dir {} not creatable: {} — discovery disabled", dir.string(), why));
        return map;
    }
    // Anyone who can write the folder could add rows, name hosts to query and hold ports.
    if (const std::string untrusted = untrusted_folder(*folder); !untrusted.empty()) {
        QH_WARN(kDiscoveryTarget, fmt::format("discovery dir {} not read: {}; make it yours and writable by you alone "
                                              "(chmod 700 {}) and restart the launcher",
                                              dir.string(), untrusted, dir.string()));
        return map;
    }

    for (const std::filesystem::path& path : platform::folder_entries(dir))
        if (has_json_extension(path)) load_discovery_file(path, *map.records);

    // The callback holds its own shared pointer to the records, not a reference to the local map,
    // which is moved or copied out of this function.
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
    // Handed over only once the watch stands; on the failures above the watcher is destroyed with
    // the local variable.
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

// Works on a copy, so the process lookups run without the lock. A record is dropped only on proof
// that its writer has ended; doubt keeps it, because a dropped record would free ports that may
// still be in use.
std::vector<DiscoveryRecord> snapshot_live_announcements(DiscoveryRecords& records) {
    auto all = snapshot_discovery_records(records);
    // Many announcements may name one pid: each pid is looked up once.
    std::unordered_map<std::uint32_t, std::expected<platform::ProcessIdentity, std::error_code>> now;
    std::erase_if(all, [&](const DiscoveryRecord& r) {
        if (!r.writer) return true;
        if (r.writer->start_ticks == 0 || r.writer->boot_id.empty()) return false;  // cannot tell
        auto it = now.find(r.pid);
        if (it == now.end()) it = now.emplace(r.pid, platform::process_identity(r.pid)).first;
        const auto& current = it->second;
        // ESRCH proves that the process is gone; another error proves nothing and keeps the
        // record.
        if (!current) return current.error().value() == ESRCH;
        // The pid exists but may have been reused. A writer with start tick 9000 does not match a
        // process with tick 12000, so that record is dropped; an unknown boot id now keeps it.
        return !current->boot_id.empty() && *current != *r.writer;
    });
    return all;
}

void forget_announcement(const std::filesystem::path& dir, const std::string& server_id, DiscoveryRecords* records) {
    // An empty folder would turn the path into one relative to the working folder, and the removal
    // could hit a file there.
    if (dir.empty() || server_id.empty()) return;
    const std::filesystem::path file = dir / (server_id + ".json");
    // For the id "../x" the last part of the path is "x.json", which differs from "../x.json", so
    // nothing is removed.
    if (file.filename().string() != server_id + ".json") return;  // an id that would name another place
    auto read = read_regular_file_no_link(file, kDiscoveryFileCap);
    if (!read) return;
    auto record = json::parse<DiscoveryRecord>(read->bytes);
    // The content must name the id too: a file that merely has the right name is left alone.
    if (!record || record->server_id != server_id) return;
    (void)platform::remove_path(file);
    if (!records) return;
    auto guard = lock_or_recover(records->mutex);
    // The entry goes only if it equals the announcement just read from the file; the comparison
    // leaves `writer` out. A differing entry stays, as it came from other content.
    if (const auto it = records->by_id.find(server_id); it != records->by_id.end() && it->second == *record) {
        records->by_id.erase(it);
    }
}

}  // namespace qh
