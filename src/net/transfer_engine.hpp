// One thread drives every transfer of a client through libcurl's multi interface: its
// connections (HTTP/2 ones carry many requests at once), DNS cache and TLS sessions are that
// thread's alone. A transfer's bytes still reach their caller on the caller's own thread, so
// opening, writing and hashing files stay spread over the threads that asked for them: the
// engine thread only moves bytes between sockets and per-transfer queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/error.hpp"

namespace qh::http::detail {

// What a transfer hands its caller, in arrival order.
struct Delivery {
    enum class Kind : std::uint8_t { HeaderLine, Body };
    Kind kind = Kind::Body;
    std::string bytes;
    // With the blank line that ends a header block: the status, the protocol and how long the
    // answer waited after the request went out.
    long status = 0;
    bool multiplexed = false;
    std::chrono::microseconds waited{0};
};

// The caller's side of one transfer. Each callback returning false ends the transfer.
struct TransferSink {
    std::function<bool(const Delivery&)> on_delivery;
    // Asked about every quarter second while nothing arrives, and after each batch.
    const std::function<bool()>* keep_going = nullptr;
    // The whole transfer's limit, counted from when it starts connecting or, on a kept
    // connection, from when its request goes out: never the time it waited for a connection
    // or a stream behind other transfers. Zero: none.
    std::chrono::milliseconds total{0};
};

struct TransferOutcome {
    CURLcode code = CURLE_OK;
    bool aborted = false;  // a callback of the sink said stop
    // The connection was ready and the request went out (at least once: libcurl may send it
    // again on a fresh connection itself).
    bool sent = false;
    unsigned sends = 0;  // how many times it went out
    // The sink's total time ran out (CURLE_OPERATION_TIMEDOUT).
    bool over_total = false;
    // From its start (connecting, or its send on a kept connection) to its end; zero when it
    // never started.
    std::chrono::milliseconds ran{0};
};

class TransferEngine {
public:
    // A client's engines; requests go to the least busy.
    static constexpr unsigned kEngines = 8;
    // Per engine: over HTTP/1.1 at most this many connections to one host (a client's
    // engines together keep 128); over HTTP/2 this many streams on one connection before a
    // second one is opened. Hosts end a connection after as few as 50 streams (GOAWAY: nginx's
    // keepalive_requests, CDNs): the streams out past that are refused and sent again, so fewer
    // at once on more connections waste fewer round trips (on a 35 ms link, ten thousand
    // objects from a GOAWAY-every-50 host took 4.5 s at 100, 2.8 s at 24).
    static constexpr long kHostConnections = 16;
    static constexpr long kStreamsPerConnection = 24;
    // A transfer whose caller has this much unread is paused until the caller catches up.
    static constexpr std::size_t kQueuedBytes = 1 << 20;

    // Handles bring their own share (DNS and TLS session caches); the engine only drives them.
    static Result<std::unique_ptr<TransferEngine>> start();
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Runs `easy`, set up by the caller except for its header, write and progress callbacks,
    // on the engine thread; the sink runs on this thread. Returns once the engine is done with
    // `easy`, which is then the caller's again.
    TransferOutcome perform(CURL* easy, const TransferSink& sink);

    struct Relay;

private:
    TransferEngine() = default;
    void run();
    void add_incoming();
    void attend();
    void finish(Relay& relay, CURLcode code);
    // Ends the transfers past their total time; gives how long until the next one is due.
    std::chrono::milliseconds expire();
    void wake();
    void ask(Relay& relay);  // the relay needs the engine's attention (unpause or abort)

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qh::http::detail
