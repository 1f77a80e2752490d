// The install road from the cached manifest to the committed version folder, with
// its progress events, the registry of installs in progress and their cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/file_caps.hpp"
#include "net/http.hpp"
#include "net/cancel_token.hpp"
#include "data/data_size.hpp"
#include "release/manifest.hpp"
#include "data/lock.hpp"

namespace qh {

// The state object `cancels`: a token per install in progress, by the version text as the
// page passed it. It is also the set of installs in progress in this process.
struct CancelMap {
    RecoverableMutex mutex;
    std::map<std::string, CancelToken> tokens;
};

// AlreadyInstalling when the version is in the map; otherwise a new token, also kept there.
Result<CancelToken> register_install(CancelMap& cancels, const std::string& version);
// Removes the version's entry and cancels its token; a version without one is no error.
void cancel_install(CancelMap& cancels, const std::string& version);

// One progress message on the call's channel, tagged by `type`.
struct InstallEvent {
    enum class Type { Queued, DownloadPlan, Downloading, Resumed, Verifying, Extracting, Finalizing, Done, Failed };
    Type type = Type::Queued;
    // download_plan: cached, to_download, total, files_cached, files_total
    // downloading: downloaded, total (none: unknown); resumed: from_bytes;
    // extracting: file_index, total
    std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    std::optional<std::uint64_t> total;
    std::string reason;  // failed

    static InstallEvent queued() { return {Type::Queued}; }
    static InstallEvent download_plan(std::uint64_t cached, std::uint64_t to_download, std::uint64_t total,
                                      std::uint64_t files_cached, std::uint64_t files_total) {
        return {Type::DownloadPlan, cached, to_download, total, files_cached, files_total};
    }
    static InstallEvent downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        InstallEvent ev{Type::Downloading, downloaded};
        ev.total = total;
        return ev;
    }
    static InstallEvent resumed(std::uint64_t from_bytes) { return {Type::Resumed, from_bytes}; }
    static InstallEvent verifying() { return {Type::Verifying}; }
    static InstallEvent extracting(std::uint64_t file_index, std::uint64_t total) {
        InstallEvent ev{Type::Extracting, file_index};
        ev.total = total;
        return ev;
    }
    static InstallEvent finalizing() { return {Type::Finalizing}; }
    static InstallEvent done() { return {Type::Done}; }
    static InstallEvent failed(std::string reason) {
        InstallEvent ev{Type::Failed};
        ev.reason = std::move(reason);
        return ev;
    }

    // Compact JSON with `type` first, e.g. {"type":"extracting","file_index":0,"total":1}.
    nlohmann::ordered_json to_json() const;
};

// Hands one message to the page; false when it could not be delivered.
using InstallEventSink = std::function<Status(const nlohmann::ordered_json&)>;

// The channel's verdict: false when the message was not delivered.
Status write_install_event(const InstallEventSink& sink, const InstallEvent& event);
// write_install_event; a failure is logged at WARN and dropped.
void send_install_event(const InstallEventSink& sink, const InstallEvent& event);

enum class InstallKind { Archive, Packaged };
// Archive when file, size_bytes and sha256 are all there, whatever package_manifest holds;
// else Packaged when there is a package manifest; else InvalidManifest.
Result<InstallKind> choose_install_kind(const PlatformArtifact& artifact);
Result<PlatformArtifact> require_platform_artifact(const PlatformArtifact* artifact, const std::string& version);


struct InstallOptions {
    std::chrono::milliseconds progress_interval{200};
    std::chrono::seconds stall_timeout{60};
    std::size_t max_package_manifest_bytes = kMaxPackageManifestBytes;
};

// The whole command body: settings, cached manifest, registration, the archive or packaged
// road and the end step. Null on success (also when the version was installed already).
Status install_version(const std::filesystem::path& root, const HttpClient& http, CancelMap& cancels,
                       DataSizeCache& data_size, const std::string& version, const InstallEventSink& events,
                       const InstallOptions& options = {});

// Removes a file, or a folder with its content (a link is removed, not followed). Absent is
// success; other failures are Io.
Status remove_path_if_exists(const std::filesystem::path& path);

}  // namespace qh
