// Repair of a packaged install: every recorded file is checked and each damaged one restored
// from the content store, fetching objects that are missing or damaged there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/http.hpp"
#include "platform/disk_space.hpp"
#include "data/data_size.hpp"
#include "install/events.hpp"
#include "upkeep/verify.hpp"
#include "games/running_games.hpp"

namespace qh {

// One progress message of a repair, tagged by `type`.
struct RepairEvent {
    enum class Type { Verifying, Checking, Downloading, Linking, Done };
    Type type = Type::Verifying;
    std::uint64_t file_index = 0;
    std::uint64_t total = 0;        // checking, linking: the number of recorded files
    std::uint64_t total_files = 0;  // downloading
    std::uint64_t downloaded = 0;   // downloading: bytes of this object so far
    std::optional<std::uint64_t> length;  // downloading: the body's length, none when unknown

    static RepairEvent verifying() { return {Type::Verifying}; }
    static RepairEvent checking(std::uint64_t file_index, std::uint64_t total) {
        return {Type::Checking, file_index, total};
    }
    static RepairEvent downloading(std::uint64_t file_index, std::uint64_t total_files, std::uint64_t downloaded,
                                   std::optional<std::uint64_t> length) {
        return {Type::Downloading, file_index, 0, total_files, downloaded, length};
    }
    static RepairEvent linking(std::uint64_t file_index, std::uint64_t total) {
        return {Type::Linking, file_index, total};
    }
    static RepairEvent done() { return {Type::Done}; }

    // Compact JSON with `type` first.
    nlohmann::ordered_json to_json() const;
};

struct RepairReport {
    std::uint64_t repaired_files = 0;
    std::vector<VerifyIssue> remaining_issues;
};

inline const auto& json_record(json::tag<RepairReport>) {
    static const auto r = json::record<RepairReport>(
        "RepairReport", json::required("repaired_files", &RepairReport::repaired_files),
        json::required("remaining_issues", &RepairReport::remaining_issues));
    return r;
}

inline void send_repair_event(const EventSink& sink, const RepairEvent& event) {
    send_event(sink, event.to_json(), "repair_version");
}

struct RepairOptions {
    std::chrono::milliseconds progress_interval{200};
    // An object's transfer fails only when no byte arrives for this long.
    std::chrono::seconds stall_timeout{60};
    // Where the store's free space is learnt; tests put a fake here.
    std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_space = qh::disk_space;
};

// The entry of a repair report for a version that has no per-file record.
inline constexpr const char* kArchiveInstallIssuePath = "<install>";
inline constexpr const char* kArchiveInstallIssueReason =
    "this legacy archive install has no per-file manifest; delete and reinstall to repair";

Result<RepairReport> repair_version(const std::filesystem::path& root, const HttpClient& http, RunningGames& running,
                                    DataSizeCache& data_size, const std::string& version,
                                    const EventSink& events, const RepairOptions& options = {});

}  // namespace qh
