// What both install flows report and how they are tuned: the progress events of an install,
// the channel they go out on, and the options of one install.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/file_caps.hpp"
#include "platform/disk_space.hpp"

namespace qh {

// What an extracting event counts, sent as `file_index` of `total`: an archive install the
// bytes written (when its archive tells how many it holds, else its extraction as one step),
// a packaged install its files placed.
enum class ExtractUnit : std::uint8_t { Bytes, Files, Whole };
struct ExtractCount {
    ExtractUnit unit = ExtractUnit::Whole;
    std::uint64_t done = 0;
    std::uint64_t total = 1;

    static ExtractCount bytes(std::uint64_t written, std::uint64_t total) { return {ExtractUnit::Bytes, written, total}; }
    static ExtractCount files(std::uint64_t placed, std::uint64_t total) { return {ExtractUnit::Files, placed, total}; }
    // The extraction as one step: 0 of 1 before it, 1 of 1 after.
    static ExtractCount whole(std::uint64_t done) { return {ExtractUnit::Whole, done, 1}; }
    // `done` in this count's unit, of its total.
    ExtractCount at(std::uint64_t done_now) const { return {unit, done_now, total}; }
};

// One progress message on the call's channel, tagged by `type`.
struct InstallEvent {
    enum class Type {
        Queued,
        FetchingManifest,
        DownloadPlan,
        Downloading,
        Resumed,
        Verifying,
        Extracting,
        Finalizing,
        Done,
        Failed
    };
    Type type = Type::Queued;
    // download_plan
    std::uint64_t cached = 0, to_download = 0, files_cached = 0, files_total = 0;
    std::uint64_t downloaded = 0;  // downloading, fetching_manifest
    std::uint64_t from_bytes = 0;  // resumed
    ExtractCount extracted;        // extracting
    // download_plan and downloading; a download's is none when it is unknown
    std::optional<std::uint64_t> total;
    std::string reason;  // failed

    static InstallEvent queued() { return {.type = Type::Queued}; }
    // A packaged install's manifest on its way: bytes so far, of the declared length if any.
    static InstallEvent fetching_manifest(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        return {.type = Type::FetchingManifest, .downloaded = downloaded, .total = total};
    }
    static InstallEvent download_plan(std::uint64_t cached, std::uint64_t to_download, std::uint64_t total,
                                      std::uint64_t files_cached, std::uint64_t files_total) {
        return {.type = Type::DownloadPlan,
                .cached = cached,
                .to_download = to_download,
                .files_cached = files_cached,
                .files_total = files_total,
                .total = total};
    }
    static InstallEvent downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        return {.type = Type::Downloading, .downloaded = downloaded, .total = total};
    }
    static InstallEvent resumed(std::uint64_t from_bytes) { return {.type = Type::Resumed, .from_bytes = from_bytes}; }
    static InstallEvent verifying() { return {.type = Type::Verifying}; }
    static InstallEvent extracting(ExtractCount count) { return {.type = Type::Extracting, .extracted = count}; }
    static InstallEvent finalizing() { return {.type = Type::Finalizing}; }
    static InstallEvent done() { return {.type = Type::Done}; }
    static InstallEvent failed(std::string reason) { return {.type = Type::Failed, .reason = std::move(reason)}; }

    // Compact JSON with `type` first, e.g. {"type":"extracting","file_index":0,"total":1}.
    nlohmann::ordered_json to_json() const;
};

// Hands one message of a command's progress to the page; the failure says why it could not
// be delivered. Installs and repairs report through it alike.
using EventSink = std::function<Status(const nlohmann::ordered_json&)>;

// The channel's verdict: false when the message was not delivered (or there is no channel).
Status write_event(const EventSink& sink, const nlohmann::ordered_json& message);
// write_event; a failure is logged at WARN, naming `command`, and dropped.
void send_event(const EventSink& sink, const nlohmann::ordered_json& message, std::string_view command);

inline Status write_install_event(const EventSink& sink, const InstallEvent& event) {
    return write_event(sink, event.to_json());
}
inline void send_install_event(const EventSink& sink, const InstallEvent& event) {
    send_event(sink, event.to_json(), "install_version");
}

struct InstallOptions {
    std::chrono::milliseconds progress_interval{200};
    std::chrono::seconds stall_timeout{60};
    std::size_t max_package_manifest_bytes = kMaxPackageManifestBytes;
    // Where the fetchers learn the store's free space; tests put a fake here.
    std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_space = qh::disk_space;
};

}  // namespace qh
