// The one HTTP client (libcurl): http and https only, at most 10 redirects and never from
// https to http, proxies from the environment, certificates from the system bundle or
// SSL_CERT_FILE / SSL_CERT_DIR. HTTP/2 where the host offers it over TLS, HTTP/1.1 otherwise.
// Every request of a client goes through its one transfer engine, which keeps the
// connections: any thread may send, and requests from many threads share HTTP/2 connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qh::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends of one idempotent request whose connection fails it, before its head (the client's
// own) or after (its caller's).
inline constexpr unsigned kMaxSends = 8;

// What a request says of content codings (Accept-Encoding).
enum class Coding : std::uint8_t {
    Unstated,  // no Accept-Encoding: the body is handed on as it came
    Identity,  // "identity": files whose bytes must be the file's own; an encoded answer is the caller's to refuse
    Decoded,   // every coding libcurl decodes (gzip, deflate, br, zstd), the body handed on decoded
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Replaces the client's total time-out of 60 s for this request. It counts from when the
    // request starts connecting, or goes out on a kept connection: never the time it waited
    // for a connection behind other requests.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Long transfers (archives, store objects, installers): no total time-out; abort only
    // when no byte arrives for this long.
    std::optional<std::chrono::seconds> stall_timeout;
    // Requests to local game servers: a 3xx is the answer itself, and no proxy is used
    // (the environment's proxy could otherwise see the admin token).
    bool follow_redirects = true;
    bool use_proxy = true;
    // With a stall time-out: a body slower than this (bytes per second) for that long
    // counts as stalled too, so a trickle cannot hold a download open for ever.
    long stall_min_rate = 1;
    Coding coding = Coding::Unstated;
    // Safe to send again (a GET of a file or manifest): when the connection fails it before
    // its head (a refused or reset stream, GOAWAY, a connection closed, the HTTP/2 framing
    // error) it is sent again on another connection, a few times; a wrong answer never is.
    bool idempotent = false;
    // Set when an HTTP/2 connection failed the request after its head had reached the caller:
    // the client cannot send it again itself, the caller may, starting over.
    bool* lost_after_head = nullptr;
    // Asked about once a second while the transfer waits (a stalled body too), and as data
    // moves; false aborts it as a callback's false does.
    std::function<bool()> keep_going;
};

struct Response {
    long status = 0;
    Headers headers;  // names lower-cased, in arrival order (of the final response)
    std::string body;
    std::string url;  // after redirects; on_head sees it too
    // From the request's sending to its head (connection and TLS set-up left out): the
    // server's own time and one round trip. on_head sees it too.
    std::chrono::microseconds waited{0};
    // Came over HTTP/2: its connection carries many requests at once. on_head sees it too.
    bool multiplexed = false;
    std::optional<std::string> header(std::string_view name) const;
    // The Content-Encoding of the body as sent, none for "identity" or no header.
    std::optional<std::string> content_coding() const;
};

class HttpClient {
public:
    struct Options {
        std::string user_agent = "QuillhavenLauncher/" QH_VERSION;
        std::chrono::milliseconds total_timeout{60'000};
        std::chrono::milliseconds connect_timeout{15'000};
    };

    static Result<std::shared_ptr<HttpClient>> build(Options options);
    static Result<std::shared_ptr<HttpClient>> build() { return build(Options{}); }

    // Sends a request and reads the whole body.
    Result<Response> send(const Request& request) const;

    // Streams the body: `on_head` sees the status and headers (body empty) once, before any
    // data; `on_data` gets each chunk. Either returning false aborts the transfer and the
    // call returns an error of kind Cancelled. Returns the head of the final response.
    Result<Response> stream(const Request& request, const std::function<bool(const Response&)>& on_head,
                            const std::function<bool(std::string_view)>& on_data) const;

    const Options& options() const { return options_; }
    // Requests sent again after their connection failed them, since the client was built: its
    // own resends, libcurl's, and those it left to its callers (a body cut over HTTP/2).
    std::uint64_t resent_count() const;

    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Shared;

private:
    Options options_;
    std::unique_ptr<Shared> shared_;  // transfer engine, DNS and TLS caches, proxy and CA settings
};

}  // namespace qh::http

namespace qh {
using HttpClient = http::HttpClient;
}
