// What the launcher keeps, beside a server's token file, about each dedicated server it
// started: enough to know it again after a restart, and to be sure it is the same process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "data/server_settings.hpp"
#include "platform/process.hpp"

namespace qh {

struct LaunchedServerRecord {
    std::string server_id;
    ServerSettings settings;
    std::string token_file;  // a file name inside the token folder
    std::string started_at;  // RFC 3339
    std::uint32_t pid = 0;
    ServerPorts ports;
    // Who the pid named at the start. Records of earlier versions also carry "exe", which an
    // exec changes and which is no longer read; one without these two cannot be judged.
    std::uint64_t process_start_ticks = 0;
    std::string boot_id;

    platform::ProcessIdentity identity() const { return {process_start_ticks, boot_id}; }
    bool operator==(const LaunchedServerRecord&) const = default;
};

// The file's keys stay flat, in the order earlier versions wrote them.
inline const auto& json_record(json::tag<LaunchedServerRecord>) {
    using R = LaunchedServerRecord;
    using S = ServerSettings;
    const auto in = [](auto member) { return json::nested(&R::settings, member); };
    const auto port = [](auto member) { return json::nested(&R::ports, member); };
    static const auto r = json::record<R>(
        "LaunchedServerRecord", json::required("server_id", &R::server_id),
        json::required("profile", in(&S::profile)), json::required("version", in(&S::version)),
        json::required("name", in(&S::name)), json::required("bind", in(&S::bind)),
        json::required("query_bind", in(&S::query_bind)), json::required("token_file", &R::token_file),
        json::required("started_at", &R::started_at), json::required("pid", &R::pid),
        json::required("game_port", port(&ServerPorts::game)), json::required("query_port", port(&ServerPorts::query)),
        json::required("a2s_enabled", in(&S::a2s_enabled)),
        json::required("public_player_names", in(&S::public_player_names)),
        json::defaulted("process_start_ticks", &R::process_start_ticks, std::uint64_t{0}),
        json::defaulted("boot_id", &R::boot_id, std::string()));
    return r;
}

// <token folder>/<server id>.json, beside the token files (runtime/admin-tokens).
std::filesystem::path launched_server_record_path(const std::filesystem::path& tokens_dir, const std::string& server_id);

// Written private, like the token beside it.
Status write_launched_server(const std::filesystem::path& tokens_dir, const LaunchedServerRecord& record);

// The record, and the token file it names, go.
void forget_launched_server(const std::filesystem::path& tokens_dir, const std::string& server_id,
                            const std::filesystem::path& token_file);

// The token file a record names, or none when the name would leave the token folder.
std::optional<std::filesystem::path> launched_server_token_path(const std::filesystem::path& tokens_dir,
                                                                const LaunchedServerRecord& record);

// Every record that reads and whose server is still the process that was started. A record
// whose server has ended goes with its token file, after `gone` has seen it; one that cannot be
// judged for certain stays, with its token, and is not returned. A file that reads as no
// record is removed.
std::vector<LaunchedServerRecord> sweep_launched_servers(
    const std::filesystem::path& tokens_dir,
    const std::function<void(const LaunchedServerRecord&)>& gone = {},
    const std::function<platform::ProcessMatch(const LaunchedServerRecord&)>& judge = {});

platform::ProcessMatch judge_launched_server(const LaunchedServerRecord& record);

}  // namespace qh
