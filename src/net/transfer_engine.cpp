#include "net/transfer_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "rt/threads.hpp"

namespace qh::http::detail {
namespace {

constexpr const char* kTarget = QH_TARGET("net::engine");
constexpr auto kIdleCheck = std::chrono::milliseconds(250);

}  // namespace

// Shared by the caller's thread and the engine's. The engine touches a relay only between its
// submission and finish(); `finished` is written under the engine's mutex, so a caller never
// asks for attention on a relay the engine is done with.
struct TransferEngine::Relay {
    CURL* easy = nullptr;
    std::chrono::steady_clock::time_point submitted;
    // Engine thread only.
    std::chrono::milliseconds total{0};
    std::optional<std::chrono::steady_clock::time_point> began;
    bool sent = false;
    unsigned sends = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> queued;  // not yet taken by the caller
    std::size_t queued_bytes = 0;
    bool paused = false;  // the engine's last body was refused for want of room
    bool done = false;
    TransferOutcome outcome;

    // Under the engine's mutex.
    bool finished = false;
    bool listed = false;  // in the engine's attention list
    // Asked by the caller, seen by the engine in attend().
    bool want_unpause = false;
    std::atomic<bool> stop{false};

    void push(Delivery d) {
        bool was_empty = false;
        {
            std::lock_guard hold(mutex);
            was_empty = queued.empty();
            queued.push_back(std::move(d));
        }
        if (was_empty) changed.notify_one();
    }
};

struct TransferEngine::State {
    CURLM* multi = nullptr;
    platform::Fd wakeup;
    std::mutex mutex;  // incoming, attention, stopping, each relay's finished/listed/want_unpause
    std::vector<Relay*> incoming;
    std::vector<Relay*> attention;
    bool stopping = false;
    rt::Threads thread;
    std::size_t running = 0;  // engine thread only
    std::vector<Relay*> timed;  // engine thread only: running transfers with a total time
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<TransferEngine::Relay*>(user);
    const size_t n = size * count;
    if (r->stop.load(std::memory_order_relaxed)) return 0;
    Delivery d;
    d.kind = Delivery::Kind::HeaderLine;
    d.bytes.assign(data, n);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &d.status);
        long version = 0;
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version);
        d.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
        // The request went out when the connection was ready (pre-transfer), this many
        // microseconds into the transfer.
        curl_off_t ready_us = 0;
        curl_easy_getinfo(r->easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
        const auto since =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - r->submitted);
        d.waited = std::max(std::chrono::microseconds(0), since - std::chrono::microseconds(ready_us));
    }
    r->push(std::move(d));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<TransferEngine::Relay*>(user);
    const size_t n = size * count;
    if (r->stop.load(std::memory_order_relaxed)) return CURL_WRITEFUNC_ERROR;
    bool was_empty = false;
    {
        std::lock_guard hold(r->mutex);
        if (r->queued_bytes >= TransferEngine::kQueuedBytes) {
            r->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        was_empty = r->queued.empty();
        // Chunk by chunk, as libcurl hands them: a body of unknown length is reported so.
        Delivery d;
        d.bytes.assign(data, n);
        r->queued.push_back(std::move(d));
        r->queued_bytes += n;
    }
    if (was_empty) r->changed.notify_one();
    return n;
}

// Sockets must not leak into the games and servers the launcher starts. A new connection's
// first socket starts its transfer's clock.
int on_socket_opened(void* user, curl_socket_t fd, curlsocktype) {
    platform::set_close_on_exec(fd);
    auto* r = static_cast<TransferEngine::Relay*>(user);
    if (!r->began) r->began = std::chrono::steady_clock::now();
    return CURL_SOCKOPT_OK;
}

// The connection is ready and the request goes out: on a kept connection, the clock starts here.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* r = static_cast<TransferEngine::Relay*>(user);
    if (!r->began) r->began = std::chrono::steady_clock::now();
    r->sent = true;
    ++r->sends;
    return CURL_PREREQFUNC_OK;
}

// A stop asked while nothing arrives is seen here (libcurl asks about once a second), and at
// once through attend().
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<TransferEngine::Relay*>(user);
    return r->stop.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

Result<std::unique_ptr<TransferEngine>> TransferEngine::start() {
    std::unique_ptr<TransferEngine> engine(new TransferEngine());
    engine->state_ = std::make_unique<State>();
    State& s = *engine->state_;
    auto wakeup = platform::make_wakeup();
    if (!wakeup) return fail(LauncherError::http(fmt::format("start the transfer engine: {}", std::strerror(wakeup.error()))));
    s.wakeup = std::move(*wakeup);
    s.multi = curl_multi_init();
    if (!s.multi) return fail(LauncherError::http("start the transfer engine: cannot create a libcurl multi handle"));
    curl_multi_setopt(s.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, kHostConnections);
    curl_multi_setopt(s.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, 2 * kHostConnections);
    if (!s.thread.start([raw = engine.get()] { raw->run(); })) {
        curl_multi_cleanup(s.multi);
        s.multi = nullptr;
        return fail(LauncherError::http("start the transfer engine: no thread can be had"));
    }
    return engine;
}

TransferEngine::~TransferEngine() {
    if (!state_) return;
    {
        std::lock_guard hold(state_->mutex);
        state_->stopping = true;
    }
    wake();
    state_->thread.join();
    if (state_->multi) curl_multi_cleanup(state_->multi);
}

void TransferEngine::wake() { platform::signal_wakeup(state_->wakeup.get()); }

void TransferEngine::ask(Relay& relay) {
    {
        std::lock_guard hold(state_->mutex);
        if (relay.finished || relay.listed) return;
        relay.listed = true;
        state_->attention.push_back(&relay);
    }
    wake();
}

TransferOutcome TransferEngine::perform(CURL* easy, const TransferSink& sink) {
    Relay relay;
    relay.easy = easy;
    relay.submitted = std::chrono::steady_clock::now();
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &relay);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &relay);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &relay);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &relay);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &relay);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &relay);
    relay.total = sink.total;
    {
        std::lock_guard hold(state_->mutex);
        state_->incoming.push_back(&relay);
    }
    wake();

    bool stopped = false;
    auto stop = [&] {
        if (stopped) return;
        stopped = true;
        relay.stop.store(true);
        ask(relay);
    };
    std::vector<Delivery> batch;
    for (;;) {
        bool unpause = false;
        {
            std::unique_lock hold(relay.mutex);
            relay.changed.wait_for(hold, kIdleCheck, [&] { return !relay.queued.empty() || relay.done; });
            if (relay.queued.empty() && relay.done) break;
            batch.swap(relay.queued);
            relay.queued_bytes = 0;
            unpause = std::exchange(relay.paused, false);
        }
        if (unpause && !stopped) {
            {
                std::lock_guard hold(state_->mutex);
                relay.want_unpause = true;
            }
            ask(relay);
        }
        for (const Delivery& d : batch) {
            if (stopped) break;
            if (!sink.on_delivery(d)) stop();
        }
        batch.clear();
        if (!stopped && sink.keep_going && *sink.keep_going && !(*sink.keep_going)()) stop();
    }
    TransferOutcome out = relay.outcome;
    if (stopped) out.aborted = true;
    // The engine is done with the handle; leave nothing of this call's in it.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    return out;
}

void TransferEngine::finish(Relay& relay, CURLcode code) {
    curl_multi_remove_handle(state_->multi, relay.easy);
    --state_->running;
    if (relay.total.count() > 0) {
        auto& t = state_->timed;
        t.erase(std::remove(t.begin(), t.end(), &relay), t.end());
    }
    relay.outcome.sent = relay.sent;
    relay.outcome.sends = relay.sends;
    if (relay.began) {
        relay.outcome.ran =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *relay.began);
    }
    {
        std::lock_guard hold(state_->mutex);
        relay.finished = true;
        if (relay.listed) {
            auto& a = state_->attention;
            a.erase(std::remove(a.begin(), a.end(), &relay), a.end());
        }
    }
    // Notified under the mutex: once the caller sees `done` it may return, and the relay goes.
    std::lock_guard hold(relay.mutex);
    relay.done = true;
    relay.outcome.code = code;
    relay.changed.notify_one();
}

void TransferEngine::add_incoming() {
    std::vector<Relay*> added;
    {
        std::lock_guard hold(state_->mutex);
        added.swap(state_->incoming);
    }
    for (Relay* r : added) {
        const CURLMcode rc = curl_multi_add_handle(state_->multi, r->easy);
        ++state_->running;
        if (rc == CURLM_OK && r->total.count() > 0) state_->timed.push_back(r);

        if (rc != CURLM_OK) {
            QH_WARN(kTarget, "a transfer could not be started", log::str("reason", curl_multi_strerror(rc)));
            // Not in the multi: finish() must not remove it, but the rest is the same.
            --state_->running;
            {
                std::lock_guard hold(state_->mutex);
                r->finished = true;
            }
            std::lock_guard hold(r->mutex);
            r->done = true;
            r->outcome.code = CURLE_FAILED_INIT;
            r->changed.notify_one();
        }
    }
}

void TransferEngine::attend() {
    std::vector<Relay*> asked;
    std::vector<Relay*> unpause;
    {
        std::lock_guard hold(state_->mutex);
        asked.swap(state_->attention);
        for (Relay* r : asked) {
            r->listed = false;
            if (r->want_unpause && !r->stop.load()) unpause.push_back(r);
            r->want_unpause = false;
        }
    }
    for (Relay* r : asked) {
        if (!r->stop.load()) continue;
        // Gone once finished: its caller may return at once.
        unpause.erase(std::remove(unpause.begin(), unpause.end(), r), unpause.end());
        finish(*r, CURLE_ABORTED_BY_CALLBACK);
    }
    // May call on_body at once, which may pause the transfer again.
    for (Relay* r : unpause) curl_easy_pause(r->easy, CURLPAUSE_CONT);
}

std::chrono::milliseconds TransferEngine::expire() {
    using namespace std::chrono;
    milliseconds next{10'000};
    const auto now = steady_clock::now();
    std::vector<Relay*> due;
    for (Relay* r : state_->timed) {
        if (!r->began) continue;  // still waiting for a connection or a stream
        const auto at = *r->began + r->total;
        if (at <= now) {
            due.push_back(r);
        } else {
            next = std::min(next, ceil<milliseconds>(at - now));
        }
    }
    for (Relay* r : due) {
        r->outcome.over_total = true;
        finish(*r, CURLE_OPERATION_TIMEDOUT);
    }
    return next;
}

void TransferEngine::run() {
    State& s = *state_;
    for (;;) {
        {
            std::lock_guard hold(s.mutex);
            if (s.stopping && s.incoming.empty() && s.running == 0) break;
        }
        add_incoming();
        attend();
        int still = 0;
        curl_multi_perform(s.multi, &still);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(s.multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
            const CURLcode code = m->data.result;
            if (priv) finish(*static_cast<Relay*>(priv), code);
        }
        const auto next = expire();
        curl_waitfd extra{.fd = s.wakeup.get(), .events = CURL_WAIT_POLLIN, .revents = 0};
        int ready = 0;
        // libcurl shortens the wait to its own next timer; the wake-up ends it for new work.
        curl_multi_poll(s.multi, &extra, 1, static_cast<int>(next.count()), &ready);
        if (extra.revents) platform::drain_wakeup(s.wakeup.get());
    }
}

}  // namespace qh::http::detail
