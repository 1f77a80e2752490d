// What a dedicated server answers to GET /status, and how the launcher reaches a server
// over HTTP: loopback or a checked host only, no proxy, no redirects, a capped body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "net/http.hpp"
#include "net/status_text.hpp"

namespace qh {

struct ServerStatusPlayer {
    std::int32_t peer_id = 0;
    std::optional<std::string> name;
    bool is_alive = false;
    bool is_ready = false;
    bool is_leader = false;
    std::string joined_at;
    std::int64_t connected_seconds = 0;
    bool operator==(const ServerStatusPlayer&) const = default;
};

inline const auto& json_record(json::tag<ServerStatusPlayer>) {
    using P = ServerStatusPlayer;
    static const auto r = json::record<P>(
        "ServerStatusPlayer", json::required("peer_id", &P::peer_id), json::optional("name", &P::name),
        json::required("is_alive", &P::is_alive), json::required("is_ready", &P::is_ready),
        json::required("is_leader", &P::is_leader), json::required("joined_at", &P::joined_at),
        json::required("connected_seconds", &P::connected_seconds));
    return r;
}

struct ServerStatus {
    std::uint32_t schema_version = 0;
    std::string server_id;
    std::string name;
    std::string description;
    std::string bind;
    std::uint16_t game_port = 0;
    std::uint16_t query_port = 0;
    std::uint32_t max_players = 0;
    std::uint32_t player_count = 0;
    std::uint32_t tick_rate_hz = 0;
    std::string build_version;
    std::string game_id;
    std::uint64_t uptime_seconds = 0;
    std::string started_at;
    std::optional<std::string> phase;
    std::optional<std::string> map_name;
    bool public_player_names = false;
    bool a2s_enabled = false;
    std::uint32_t pid = 0;
    std::vector<ServerStatusPlayer> players;
    bool operator==(const ServerStatus&) const = default;
};

inline const auto& json_record(json::tag<ServerStatus>) {
    using S = ServerStatus;
    static const auto r = json::record<S>(
        "ServerStatus", json::defaulted("schema_version", &S::schema_version, 0u),
        json::required("server_id", &S::server_id), json::required("name", &S::name),
        json::defaulted("description", &S::description, std::string()), json::required("bind", &S::bind),
        json::required("game_port", &S::game_port), json::required("query_port", &S::query_port),
        json::required("max_players", &S::max_players), json::required("player_count", &S::player_count),
        json::required("tick_rate_hz", &S::tick_rate_hz), json::required("build_version", &S::build_version),
        json::defaulted("game_id", &S::game_id, std::string()),
        json::required("uptime_seconds", &S::uptime_seconds), json::required("started_at", &S::started_at),
        json::optional("phase", &S::phase), json::optional("map_name", &S::map_name),
        json::required("public_player_names", &S::public_player_names),
        json::required("a2s_enabled", &S::a2s_enabled), json::required("pid", &S::pid),
        json::defaulted("players", &S::players, std::vector<ServerStatusPlayer>{}));
    return r;
}

// The host part of a discovered server's URL, from its bind address: the IPv4 and IPv6
// wildcards and IPv4 loopback go to loopback, an IPv6 literal is bracketed, and anything that
// is neither an IP literal nor a plain host name is refused with a message.
std::expected<std::string, std::string> status_host_for_bind(std::string_view bind);

// Bodies from servers are capped before they are kept or echoed into a message.
inline constexpr std::size_t kServerBodyCap = 1 << 20;

// A message shows at most this much of a server's body (a banner must not grow with it).
inline constexpr std::size_t kShownBodyBytes = 300;

// The body as a message shows it: valid text, cut after kShownBodyBytes at a character's end,
// with "…" where it was cut. A cut body is logged whole (as capped) under `target`.
std::string body_for_message(std::string_view body, const char* target);

struct ServerReply {
    long status = 0;
    std::string body;       // empty unless asked for
    bool body_cut = false;  // more than the cap arrived; `body` holds the first part
};

struct ServerHttpFailure {
    bool head_arrived = false;  // false: the request could not be made, sent or answered
    std::string text;           // the client's error text
};

enum class ReadBody : std::uint8_t {
    Never,           // the answer's status is all that counts
    On2xx,           // status requests: a body only for a success, whole or a failure
    OnFailureCapped  // kick: the first kServerBodyCap bytes of a failure's body, best effort
};

// Sends to a dedicated server: never through a proxy, never following a redirect.
std::expected<ServerReply, ServerHttpFailure> send_to_server(const HttpClient& http, http::Request request, ReadBody read);

}  // namespace qh
