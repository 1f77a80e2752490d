/*
 * Turns install progress into tagged JSON and hands it to a sink supplied by the caller. Building
 * a message and sending it are separate steps, so messages of another shape can use the same sink.
 * One send path returns the sink's verdict; the other builds on it, logs a failure and lets the
 * work go on.
 */
#include "install/events.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

}  // namespace

nlohmann::ordered_json InstallEvent::to_json() const {
    nlohmann::ordered_json j;
    // An unknown total is sent as JSON null, so the key is still there and differs from a known 0.
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    switch (type) {
        case Type::Queued: j["type"] = "queued"; break;
        case Type::FetchingManifest:
            j["type"] = "fetching_manifest";
            j["downloaded"] = downloaded;
            j["total"] = opt(total);
            break;
        case Type::DownloadPlan:
            j["type"] = "download_plan";
            j["cached"] = cached;
            j["to_download"] = to_download;
            j["total"] = total.value_or(0);
            j["files_cached"] = files_cached;
            j["files_total"] = files_total;
            break;
        case Type::Downloading:
            j["type"] = "downloading";
            j["downloaded"] = downloaded;
            j["total"] = opt(total);
            break;
        case Type::Resumed:
            j["type"] = "resumed";
            j["from_bytes"] = from_bytes;
            break;
        case Type::Verifying: j["type"] = "verifying"; break;
        case Type::Extracting:
            j["type"] = "extracting";
            // The unit is not sent: 512 of 2048 bytes goes out as file_index 512, total 2048.
            j["file_index"] = extracted.done;
            j["total"] = extracted.total;
            break;
        case Type::Finalizing: j["type"] = "finalizing"; break;
        case Type::Done: j["type"] = "done"; break;
        case Type::Failed:
            j["type"] = "failed";
            j["reason"] = reason;
            break;
    }
    return j;
}

Status write_event(const EventSink& sink, const nlohmann::ordered_json& message) {
    // Calling an empty std::function would throw, so a missing channel becomes an ordinary
    // failure.
    if (!sink) return fail(LauncherError::other("no event channel"));
    return sink(message);
}

void send_event(const EventSink& sink, const nlohmann::ordered_json& message, std::string_view command) {
    if (auto sent = write_event(sink, message); !sent)
        QH_WARN(kTarget, fmt::format("{}: failed to send event: {}", command, sent.error().display()));
}

}  // namespace qh
