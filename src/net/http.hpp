// The one HTTP client (libcurl): http and https only, at most 10 redirects and never from
// https to http, proxies from the environment, certificates from the system bundle or
// SSL_CERT_FILE / SSL_CERT_DIR.
#pragma once

#include <chrono>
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

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Replaces the client's total time-out of 60 s for this request.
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
};

struct Response {
    long status = 0;
    Headers headers;  // names lower-cased, in arrival order (of the final response)
    std::string body;
    std::string url;  // after redirects; on_head sees it too
    std::optional<std::string> header(std::string_view name) const;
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

    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Shared;

private:
    Options options_;
    std::unique_ptr<Shared> shared_;  // connection pool, proxy and CA settings
};

}  // namespace qh::http

namespace qh {
using HttpClient = http::HttpClient;
}
