// The release commands: manifest fetch with its cache, and the version listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/http.hpp"
#include "release/manifest.hpp"
#include "release/manifest_cache.hpp"
#include "install/record.hpp"
#include "command/app.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"

namespace qh {

// The command bodies.
Result<ManifestFetchResult> fetch_manifest(const AppPaths& paths, const HttpClient& http, bool force);
Result<std::optional<Manifest>> get_cached_manifest(const AppPaths& paths);

// The request, the revalidation, the fallback and the cache update, for the stored base URL.
Result<ManifestFetchResult> fetch_manifest_with_cache(const AppPaths& paths, const HttpClient& http, bool force);

struct AvailableVersion {
    std::string version;
    std::optional<std::string> channel;
    UtcDateTime released_at;
    std::optional<std::string> release_notes_md;
    bool yanked = false;
    std::uint64_t size_bytes = 0;
    bool installed = false;
    bool dedup_available = false;
};

struct InstalledVersion {
    std::string version;
    std::string platform;
    UtcDateTime installed_at;
    std::string client_exe;
    std::optional<std::string> server_exe;
    std::uint64_t size_bytes_on_disk = 0;
    bool running = false;
};

nlohmann::ordered_json to_json(const AvailableVersion& row);
nlohmann::ordered_json to_json(const InstalledVersion& row);

Result<std::vector<AvailableVersion>> list_available(const AppPaths& paths, const HttpClient& http);
std::vector<InstalledVersion> list_installed(const AppPaths& paths, RunningGames& running);

// Rows of a manifest given the installed version texts (what list_available answers after its fetch).
std::vector<AvailableVersion> available_versions(const Manifest& manifest, const std::vector<InstallRecord>& installed);
// Every readable install record under versions/, in listing order.
std::vector<InstallRecord> scan_installed_records(const std::filesystem::path& root);
// The row of one manifest version, or nothing when it has no "windows-x86_64" artifact.
std::optional<AvailableVersion> available_entry_for(const ManifestVersion& version,
                                                    const std::set<std::string>& installed);

void sort_available_newest_first(std::vector<AvailableVersion>& rows);
void sort_installed_newest_first(std::vector<InstalledVersion>& rows);

void fetch_manifest_handler(InvokeCall call);
void get_cached_manifest_handler(InvokeCall call);
void list_installed_handler(InvokeCall call);
void list_available_handler(InvokeCall call);

}  // namespace qh
