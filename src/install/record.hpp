// The install record `.install.json`, the only proof that a version folder holds a complete
// install, and the commit that moves a finished staging folder into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/time_codec.hpp"

namespace qh {

// The record's name in a version folder: kept for the launcher, never a package's file.
inline constexpr std::string_view kInstallRecordName = ".install.json";

// One file of a packaged install.
struct PackageFile {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const PackageFile&) const = default;
};

// The document at an artifact's `package_manifest`: every file of a packaged version.
struct PackageManifest {
    std::uint32_t schema_version = 0;
    std::string version;
    std::string platform;
    std::vector<PackageFile> files;
    bool operator==(const PackageManifest&) const = default;
};

struct InstallRecord {
    std::string version;   // as the manifest names it, not sanitised
    std::string platform;  // "windows-x86_64"
    std::string sha256;    // the archive's digest, or "packaged:<file count>"
    UtcDateTime installed_at;
    std::string source_url;
    std::string client_exe;
    std::optional<std::string> server_exe;
    std::vector<PackageFile> files;  // empty for an archive install
    // Archive install: every file the extraction wrote, its size and SHA-256 taken as it was
    // written, so that verify sees damage. Absent in records written before it existed.
    std::vector<PackageFile> extracted_files;
    bool operator==(const InstallRecord&) const = default;
};

inline const auto& json_record(json::tag<PackageFile>) {
    static const auto r = json::record<PackageFile>("PackageFile", json::required("path", &PackageFile::path),
                                                    json::required("size_bytes", &PackageFile::size_bytes),
                                                    json::required("sha256", &PackageFile::sha256));
    return r;
}
inline const auto& json_record(json::tag<PackageManifest>) {
    static const auto r = json::record<PackageManifest>(
        "PackageManifest", json::required("schema_version", &PackageManifest::schema_version),
        json::required("version", &PackageManifest::version), json::required("platform", &PackageManifest::platform),
        json::required("files", &PackageManifest::files));
    return r;
}
inline const auto& json_record(json::tag<InstallRecord>) {
    static const auto r = json::record<InstallRecord>(
        "InstallRecord", json::required("version", &InstallRecord::version),
        json::required("platform", &InstallRecord::platform), json::required("sha256", &InstallRecord::sha256),
        json::required("installed_at", &InstallRecord::installed_at, DateTimeCodec{}),
        json::required("source_url", &InstallRecord::source_url),
        json::required("client_exe", &InstallRecord::client_exe),
        json::optional("server_exe", &InstallRecord::server_exe),
        json::defaulted("files", &InstallRecord::files, std::vector<PackageFile>{}),
        json::defaulted("extracted_files", &InstallRecord::extracted_files, std::vector<PackageFile>{}));
    return r;
}

// The file form: two-space indentation, no line break at the end; `files` and
// `extracted_files` only when there are any.
std::string write_install_record(const InstallRecord& record);
nlohmann::ordered_json install_record_json(const InstallRecord& record);

// The whole file content in; the reader's error (kind "json") when it is not a record.
Result<InstallRecord> read_install_record(std::string_view content);

// The whole body in; the reader's message (with line and column) when it is not one.
std::expected<PackageManifest, std::string> read_package_manifest(std::string_view body);
// An element-by-element copy, for InstallRecord.files.
std::vector<PackageFile> clone_package_files(const std::vector<PackageFile>& files);

// Writes the record into `staging`, then renames `staging` to versions/<sanitised version>,
// moving an existing folder aside to versions/.old-<uuid> first and removing it afterwards.
Status commit_install(const std::filesystem::path& root, std::string_view version,
                      const std::filesystem::path& staging, const InstallRecord& record);
// The record's bytes synced ahead of the commit, in a file beside the staging folders: its
// sync can then run while the folder is filled, instead of waiting at the end behind the
// write-back of everything the folder got. Returns the file for commit_prepared_install.
Result<std::filesystem::path> prepare_install_record(const std::filesystem::path& root, const InstallRecord& record);
// commit_install with a prepared record, which becomes the staging folder's record.
Status commit_prepared_install(const std::filesystem::path& root, std::string_view version,
                               const std::filesystem::path& staging, const std::filesystem::path& prepared);

struct LoadedInstall {
    std::filesystem::path folder;
    InstallRecord record;
};

// versions/<sanitised version> and its record: NotInstalled when either is missing, kind
// "io" when the record cannot be read, "json" when it is not a record.
Result<LoadedInstall> load_install_record(const std::filesystem::path& root, const std::string& version);

}  // namespace qh
