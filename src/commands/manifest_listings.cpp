/*
 * Builds the version lists from the install records on disk and the entries of a manifest.
 * scan_installed_records is the common source: list_installed adds the running state to its
 * records, and available_versions uses their version texts to mark manifest entries as installed.
 * Both lists are then sorted newest first, by install time and by release time respectively. The
 * to_json functions fix the field names and their order for the page.
 */
#include <algorithm>
#include <set>

#include "commands/manifest.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "release/manifest_cache.hpp"

namespace qh {

// The ordered JSON type keeps keys in the order they are assigned. Absent optional values are
// written as null, so the page finds the same keys in every row.
nlohmann::ordered_json to_json(const AvailableVersion& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = r.version;
    j["channel"] = r.channel ? nlohmann::ordered_json(*r.channel) : nlohmann::ordered_json(nullptr);
    j["released_at"] = format_rfc3339(r.released_at);
    j["release_notes_md"] =
        r.release_notes_md ? nlohmann::ordered_json(*r.release_notes_md) : nlohmann::ordered_json(nullptr);
    j["yanked"] = r.yanked;
    j["size_bytes"] = r.size_bytes;
    j["installed"] = r.installed;
    j["dedup_available"] = r.dedup_available;
    return j;
}

nlohmann::ordered_json to_json(const InstalledVersion& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = r.version;
    j["platform"] = r.platform;
    j["installed_at"] = format_rfc3339(r.installed_at);
    j["client_exe"] = r.client_exe;
    j["server_exe"] = r.server_exe ? nlohmann::ordered_json(*r.server_exe) : nlohmann::ordered_json(nullptr);
    j["size_bytes_on_disk"] = r.size_bytes_on_disk;
    j["running"] = r.running;
    return j;
}

// Works on a best-effort basis: an entry that is not a folder, has no record, or has a record that
// cannot be read or parsed is skipped, so one damaged install does not hide the others. The caller
// gets no sign of what was skipped.
std::vector<InstallRecord> scan_installed_records(const fs::path& root) {
    std::vector<InstallRecord> out;
    for (const fs::path& entry : platform::folder_entries(versions_dir(root))) {
        // A link to a folder counts as one.
        if (const auto st = platform::file_stat(entry, true); !st || st->kind != platform::FileKind::Directory) continue;
        // A folder marked as being deleted may still hold its record, so it is ruled out by name
        // before the record is looked for.
        if (is_deleting_version_entry(entry.filename().string())) continue;
        const fs::path record = entry / ".install.json";
        if (!file_exists(record)) continue;
        // The cap limits how much is read from a record file.
        auto content = read_whole_file(record, kInstallRecordCap);
        if (!content) continue;
        auto parsed = read_install_record(*content);
        if (!parsed) continue;
        out.push_back(std::move(*parsed));
    }
    return out;
}

// The installed set must hold version texts in the manifest's own spelling, since the match is
// exact: "1.2" does not match "1.2.0".
std::optional<AvailableVersion> available_entry_for(const ManifestVersion& v, const std::set<std::string>& installed) {
    const PlatformArtifact* artifact = lookup_platform_artifact(v.platforms);
    if (!artifact) return std::nullopt;
    AvailableVersion row;
    row.version = v.version;
    row.channel = v.channel;
    row.released_at = v.released_at;
    row.release_notes_md = v.release_notes_md;
    row.yanked = v.yanked;
    // An artifact without a stated size gives 0, so a 0 in the row can mean that the size is not
    // known.
    row.size_bytes = artifact->size_bytes.value_or(0);
    row.installed = installed.contains(v.version);
    return row;
}

// With three manifest versions, one of them lacking the platform artifact, two rows come out.
// Yanked versions stay in the list and carry their flag. An installed version that the manifest
// does not mention gets no row.
std::vector<AvailableVersion> available_versions(const Manifest& manifest, const std::vector<InstallRecord>& records) {
    std::set<std::string> installed;
    for (const auto& r : records) installed.insert(r.version);
    std::vector<AvailableVersion> rows;
    for (const auto& v : manifest.versions)
        if (auto row = available_entry_for(v, installed)) rows.push_back(std::move(*row));
    sort_available_newest_first(rows);
    return rows;
}

// The comparison is strict, as the sort requires, and the sort is stable: entries with the same
// release time keep their manifest order.
void sort_available_newest_first(std::vector<AvailableVersion>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const AvailableVersion& a, const AvailableVersion& b) { return a.released_at > b.released_at; });
}

// Records installed at the same time keep the order in which the scan found them.
void sort_installed_newest_first(std::vector<InstalledVersion>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const InstalledVersion& a, const InstalledVersion& b) {
        return a.installed_at > b.installed_at;
    });
}

std::vector<InstalledVersion> list_installed(const AppPaths& paths, RunningGames& running) {
    std::vector<InstalledVersion> rows;
    for (auto& r : scan_installed_records(paths.root)) {
        InstalledVersion row;
        // This has to come before the next line, which moves the version text out of the record
        // and leaves nothing reliable to look up.
        row.running = is_version_running(running, r.version);
        row.version = std::move(r.version);
        row.platform = std::move(r.platform);
        row.installed_at = r.installed_at;
        row.client_exe = std::move(r.client_exe);
        row.server_exe = std::move(r.server_exe);
        rows.push_back(std::move(row));
    }
    // The scan follows folder order, so the rows are sorted once all of them have been collected.
    sort_installed_newest_first(rows);
    return rows;
}

}  // namespace qh
