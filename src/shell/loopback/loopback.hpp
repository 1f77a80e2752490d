// The headless bridge for browser tests and tools: the page and its IPC over HTTP on
// 127.0.0.1, guarded by a random per-run token and a Host check. Never part of the launcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/ipc.hpp"

namespace qh::shell::loopback {

// True for "127.0.0.1:<port>" and "localhost:<port>" (the names the page is opened under).
bool host_allowed(std::string_view host, int port);
// True when `origin` names the bridge itself.
bool origin_allowed(std::string_view origin, int port);
// True for a request the bridge's own page made: its Origin names the bridge, or, without
// one, the browser marks it Sec-Fetch-Site "same-origin", or it is a navigation the user
// (or the test driver) opened directly ("navigate" from "none"). The cookie alone is not
// enough: another page on 127.0.0.1 is same-site and would send it too.
bool request_from_app(std::string_view origin, std::string_view fetch_site, std::string_view fetch_mode, int port);
// The qh_token value of a Cookie header, empty when there is none.
std::string cookie_token(std::string_view cookie_header);
// Equal texts, compared in time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b);

// A request body over this is answered 413 without being kept.
inline constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
// The time a request head has to arrive whole: from the connection's opening, or for a
// next request on it, from the previous answer. Within a body, the time allowed between reads.
inline constexpr std::chrono::seconds kHeadTimeout{5};
// Connections served at once; more wait for a free one.
inline constexpr std::size_t kMaxConnections = 1024;

class LoopbackBridge {
public:
    // Binds a free port on 127.0.0.1 and starts serving. `port` 0 picks one.
    static Result<std::unique_ptr<LoopbackBridge>> start(const AppContext& context, HostOps ops, Dispatcher dispatcher,
                                                          int port = 0);
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    int port() const;
    const std::string& token() const;
    // The URL to open: http://127.0.0.1:<port>/?qh_token=<token>
    std::string url() const;
    std::shared_ptr<Bridge> bridge() const;
    // Stops serving and ends open event streams; wait() then returns.
    void stop();
    void wait();

    struct Impl;

private:
    explicit LoopbackBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qh::shell::loopback
