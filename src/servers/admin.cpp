// Status and admin requests to dedicated servers.
#include <fmt/format.h>

#include "servers/dedicated.hpp"
#include "base/text.hpp"
#include "platform/kill.hpp"
#include "platform/process.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

// Both limits are set as the total time of one request: this one for /status, the next for admin
// actions.
constexpr std::chrono::milliseconds kStatusTimeout{2000};
constexpr std::chrono::milliseconds kAdminTimeout{3000};

// Shared by kick and broadcast; a stop words its unknown id in its own way.
std::string refusal(const std::string& id) {
    return fmt::format("no managed server with id {}; admin actions are only available for launcher-spawned servers", id);
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// One POST to a launcher-started server's admin interface, always at 127.0.0.1.
std::expected<ServerReply, ServerHttpFailure> admin_request(const HttpClient& http, const RunningServer& server,
                                                            std::string_view action, const std::string& token,
                                                            const nlohmann::ordered_json& body, ReadBody read) {
    http::Request req;
    req.method = "POST";
    // The admin paths are served on the query port, the same one that answers /status.
    req.url = fmt::format("http://127.0.0.1:{}/admin/{}", server.ports.query, action);
    // The token goes into the header as it is. The callers get it from read_admin_token, which has
    // already refused control characters.
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = body.dump();
    req.total_timeout = kAdminTimeout;
    return send_to_server(http, std::move(req), read);
}

}  // namespace

// Asks a server for its status, whether it was started here or only announced itself. The checks
// follow the reply's course: request sent, HTTP status, size, then JSON, so the error names the
// first stage that failed.
Result<ServerStatus> query_dedicated_server(HttpPtr http, RegistryPtr registry, DiscoveryPtr watcher,
                                            std::string server_id) {
    std::string url;
    // The registry comes first, so a server that is both registered and announced is asked on
    // loopback at its registered port.
    if (auto server = get_running_server(*registry, server_id)) {
        url = fmt::format("http://127.0.0.1:{}/status", server->ports.query);
    } else {
        // `it` points into this snapshot, so the copy has to live until the URL is built.
        const auto records = snapshot_discovery_records(*watcher->records);
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const DiscoveryRecord& r) { return r.server_id == server_id; });
        if (it == records.end()) return fail(LauncherError::server_not_found(fmt::format("server {} not found", server_id)));
        // A bind address says where the server listens, which need not be an address one can
        // connect to; it is turned into a host first, and that can fail.
        auto host = status_host_for_bind(it->bind);
        if (!host) return fail(LauncherError::other("status request: " + host.error()));
        url = fmt::format("http://{}:{}/status", *host, it->query_port);
    }

    http::Request req;
    req.url = url;
    req.total_timeout = kStatusTimeout;
    auto reply = send_to_server(*http, std::move(req), ReadBody::On2xx);
    if (!reply) {
        // head_arrived tells a server that gave no reply head from one whose body broke off on the
        // way.
        return fail(LauncherError::other(
            fmt::format("{}: {}", reply.error().head_arrived ? "status body" : "status request", reply.error().text)));
    }
    if (!ok_status(reply->status)) {
        return fail(LauncherError::other(fmt::format("/status returned HTTP {}", http_status_text(reply->status))));
    }
    // Must come before the parse: a cut body would most likely be broken JSON, and the message
    // would then blame the format and not the size.
    if (reply->body_cut) {
        return fail(LauncherError::other(fmt::format("status body: the reply is larger than {} bytes", kServerBodyCap)));
    }
    auto status = json::parse<ServerStatus>(reply->body);
    if (!status) {
        return fail(LauncherError::other(
            fmt::format("status parse: {}; body={}", status.error().message,
                        body_for_message(reply->body, kDedicatedTarget))));
    }
    return std::move(*status);
}

// Reads the token from its file for each admin action, at most kAdminTokenFileCap bytes. White
// space around it, such as a final line break, is trimmed before the check. The errors name the
// path and leave the content out.
Result<std::string> read_admin_token(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path, kAdminTokenFileCap);
    if (!bytes) {
        return fail(LauncherError::other(fmt::format("admin token at {} unreadable: {}", path.string(), bytes.error().text())));
    }
    const std::string token(trim_white_space(*bytes));
    // Unsigned matters: where char is signed, a byte of 0x80 or more would be negative and fail
    // the test below as a control character.
    for (unsigned char c : token) {
        // A line break would end the header and start another one.
        if (c < 0x20 || c == 0x7F) {
            return fail(LauncherError::other(
                fmt::format("admin token at {} unreadable: it contains control characters", path.string())));
        }
    }
    return token;
}

// Stops a server started by the launcher, either by an admin request or by a kill. The graceful
// way returns once the server has accepted the request and does not wait for its exit. If that
// request fails, the error goes to the caller; there is no fall back to the kill.
Status stop_dedicated_server(HttpPtr http, RegistryPtr registry, std::string server_id, bool graceful,
                             std::optional<std::uint32_t> grace_seconds) {
    const auto server = get_running_server(*registry, server_id);
    if (!server) return fail(LauncherError::server_not_found(fmt::format("no managed server with id {}", server_id)));
    if (graceful) {
        QH_TRY_ASSIGN(const std::string token, read_admin_token(server->admin_token_file));
        // The 2 stands in only for a missing value; a caller's 0 is sent as 0.
        nlohmann::ordered_json body = {{"grace_seconds", grace_seconds.value_or(2)}};
        auto reply = admin_request(*http, *server, "shutdown", token, body, ReadBody::Never);
        if (!reply) return fail(LauncherError::other("shutdown request: " + reply.error().text));
        if (!ok_status(reply->status)) {
            return fail(LauncherError::other(fmt::format("graceful shutdown returned HTTP {}", http_status_text(reply->status))));
        }
        return {};
    }
    std::uint32_t pid = 0;
    std::optional<platform::ProcessIdentity> identity;
    {
        // Pid and identity are copied under one hold of the lock, so they belong to the same
        // entry. The lock is released before the kill, which then keeps no other registry user
        // waiting.
        auto guard = lock_or_recover(registry->mutex);
        const auto it = registry->servers.find(server_id);
        // The entry was there at the first lookup; if it is gone now, the stop has nothing left to
        // do and counts as done.
        if (it == registry->servers.end()) return {};
        pid = it->second.pid;
        identity = it->second.identity;
    }
    // A server runs in a session of its own; what a launch script started there ends with it.
    // The identity check keeps a pid that another process took over from being hit.
    if (identity) {
        const auto ec = platform::kill_identified_group(pid, *identity);
        // ESRCH means no such process: the server ended by itself before the signal, which is what
        // the caller wanted.
        if (ec.value() == ESRCH) return {};
        if (ec) return fail(LauncherError::other(fmt::format("kill {}: {}", pid, LauncherError::io(ec).text())));
        return {};
    }
    if (const auto ec = platform::kill_process(pid)) {
        return fail(LauncherError::other(fmt::format("kill {}: {}", pid, LauncherError::io(ec).text())));
    }
    return {};
}

Status kick_player(HttpPtr http, RegistryPtr registry, std::string server_id, std::int32_t peer_id) {
    const auto server = get_running_server(*registry, server_id);
    if (!server) return fail(LauncherError::server_not_found(refusal(server_id)));
    QH_TRY_ASSIGN(const std::string token, read_admin_token(server->admin_token_file));
    nlohmann::ordered_json body = {{"peer_id", peer_id}};
    // Unlike shutdown and broadcast, a kick asks for the body of a failed reply, so that the
    // server's own reason can go into the error message.
    auto reply = admin_request(*http, *server, "kick", token, body, ReadBody::OnFailureCapped);
    if (!reply) return fail(LauncherError::other("kick request: " + reply.error().text));
    if (!ok_status(reply->status)) {
        return fail(LauncherError::other(
            fmt::format("kick returned HTTP {}: {}", http_status_text(reply->status),
                        body_for_message(reply->body, kDedicatedTarget))));
    }
    return {};
}

Status broadcast_message(HttpPtr http, RegistryPtr registry, std::string server_id, std::string message) {
    const auto server = get_running_server(*registry, server_id);
    if (!server) return fail(LauncherError::server_not_found(refusal(server_id)));
    // The trimmed text is what gets sent. A message of nothing but white space fails here, before
    // the token file is read or a request is made; an unknown server id is reported ahead of it.
    const std::string text(trim_white_space(message));
    if (text.empty()) return fail(LauncherError::other("message is empty"));
    QH_TRY_ASSIGN(const std::string token, read_admin_token(server->admin_token_file));
    nlohmann::ordered_json body = {{"message", text}};
    auto reply = admin_request(*http, *server, "broadcast", token, body, ReadBody::Never);
    if (!reply) return fail(LauncherError::other("broadcast request: " + reply.error().text));
    if (!ok_status(reply->status)) {
        return fail(LauncherError::other(fmt::format("broadcast returned HTTP {}", http_status_text(reply->status))));
    }
    return {};
}

}  // namespace qh
