#include "shell/loopback/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "log/log.hpp"
#include "shell/serve.hpp"

namespace qh::shell::loopback {
namespace {

constexpr const char* kTarget = QH_TARGET("shell::loopback");
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Each connection is served on a thread of its own, so connections that are slow to send their
// head (or hold an event stream) never keep another from being answered; each head must be
// complete within kHeadTimeout (see HeadDeadlineServer). Past kMaxConnections, new ones wait
// their turn.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(state_->mutex);
        if (state_->running >= kMaxConnections) {
            state_->waiting.push_back(std::move(fn));
            return;
        }
        ++state_->running;
        // The state outlives the queue: a thread still lets go of its mutex after the last wake.
        auto serve = [state = state_](std::function<void()> task) {
            for (;;) {
                task();
                std::unique_lock lock(state->mutex);
                if (state->waiting.empty()) {
                    --state->running;
                    state->done.notify_all();
                    return;
                }
                task = std::move(state->waiting.front());
                state->waiting.pop_front();
            }
        };
        try {
            std::thread(serve, fn).detach();
        } catch (const std::system_error&) {
            // No thread to be had: served here, holding up the next accept.
            lock.unlock();
            serve(std::move(fn));
        }
    }
    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->running == 0 && state_->waiting.empty(); });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Clock = std::chrono::steady_clock;
// How often a connection waiting for its head looks whether the server is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

int poll_ms(Clock::duration d) {
    return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// A connection's socket as httplib reads it, with one difference: while a request head is
// expected, every read is bounded by the head's deadline rather than by a time-out per read,
// so a client cannot hold the connection by sending its head a byte at a time.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, const std::atomic<socket_t>& listening, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
        : sock_(sock), listening_(listening), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    void expect_head(Clock::time_point deadline) {
        head_deadline_ = deadline;
        in_head_ = true;
    }
    void head_read() { in_head_ = false; }
    bool head_pending() const { return in_head_; }

    bool is_readable() const override { return begin_ < end_ || wait_readable(); }
    bool is_writable() const override {
        pollfd p{sock_, POLLOUT, 0};
        if (::poll(&p, 1, poll_ms(write_timeout_)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
        return peer_open();
    }
    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!wait_readable()) return -1;
            ssize_t n;
            do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t count = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // Waits for bytes to read: up to the head's deadline (giving up early when the server
    // stops), or, within a body, up to the read time-out.
    bool wait_readable() const {
        if (!in_head_) {
            pollfd p{sock_, POLLIN, 0};
            return ::poll(&p, 1, poll_ms(read_timeout_)) > 0;
        }
        for (;;) {
            const auto left = head_deadline_ - Clock::now();
            if (left <= Clock::duration::zero() || listening_ == INVALID_SOCKET) return false;
            pollfd p{sock_, POLLIN, 0};
            const int ready = ::poll(&p, 1, poll_ms(std::min<Clock::duration>(left, kStopCheck)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }
    // False once the peer has closed its side: a closed event stream ends at its next write.
    bool peer_open() const {
        pollfd p{sock_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        char byte;
        return ::recv(sock_, &byte, 1, MSG_PEEK) > 0;
    }
    template <class Name>
    void address(Name name, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (name(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            port = ntohs(v4.sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
        }
        ip = text;
    }

    socket_t sock_;
    const std::atomic<socket_t>& listening_;
    std::chrono::microseconds read_timeout_;
    std::chrono::microseconds write_timeout_;
    Clock::time_point head_deadline_{};
    bool in_head_ = false;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// httplib's server with its connection loop replaced: the library times each read of a head
// on its own, so a head sent a byte at a time never ends. Here each head, the first counted
// from the connection's opening and each next one from the previous answer, must be complete
// within kHeadTimeout; the rest of a request is httplib's.
class HeadDeadlineServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        using std::chrono::seconds, std::chrono::microseconds;
        DeadlineStream stream(sock, svr_sock_, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                              seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
        bool ok = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            stream.expect_head(Clock::now() + kHeadTimeout);
            bool closed = false;
            ok = process_request(stream, left == 1, closed, [&stream](httplib::Request&) { stream.head_read(); });
            // A head cut off by its deadline (or unreadable) is answered 400 by httplib, which
            // would then read the rest of it as the next request.
            if (!ok || closed || stream.head_pending()) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) program_fault("no random bytes for the bridge token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

bool host_allowed(std::string_view host, int port) {
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool origin_allowed(std::string_view origin, int port) {
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool request_from_app(std::string_view origin, std::string_view fetch_site, std::string_view fetch_mode, int port) {
    if (!origin.empty()) return origin_allowed(origin, port);
    return fetch_site == "same-origin" || (fetch_site == "none" && fetch_mode == "navigate");
}

std::string cookie_token(std::string_view header) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.starts_with("qh_token=")) return std::string(part.substr(9));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct LoopbackBridge::Impl {
    const AppContext& context;
    std::shared_ptr<Bridge> bridge;
    HeadDeadlineServer server;
    std::string token = random_token();
    int port = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t stream = 0;  // the newest event stream; older ones end
    bool pending = false;
    bool stopping = false;

    Impl(const AppContext& c, HostOps ops, Dispatcher d) : context(c) {
        bridge = Bridge::create(context, std::move(ops), std::move(d));
        bridge->outbox().set_wake([this] {
            std::lock_guard lock(mutex);
            pending = true;
            cv.notify_all();
        });
    }

    // The guard in front of every route. Sets the cookie on the first request with a valid
    // token in its query.
    bool admit(const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), port)) {
            res.status = 403;
            res.set_content("Host not allowed", "text/plain");
            return false;
        }
        if (!request_from_app(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"),
                              req.get_header_value("Sec-Fetch-Mode"), port)) {
            res.status = 403;
            res.set_content("Origin not allowed", "text/plain");
            return false;
        }
        if (same_token(cookie_token(req.get_header_value("Cookie")), token)) return true;
        if (same_token(req.get_param_value("qh_token"), token)) {
            res.set_header("Set-Cookie", "qh_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            return true;
        }
        res.status = 403;
        res.set_content("missing or invalid qh_token", "text/plain");
        return false;
    }

    // Decided on the head, before any of the body is read: a body must announce its length, and
    // that length must be within the limit.
    static bool body_acceptable(const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Transfer-Encoding")) {
            res.status = 411;
            res.set_header("Connection", "close");
            res.set_content("a request body needs a Content-Length", "text/plain");
            return false;
        }
        if (!req.has_header("Content-Length")) return true;
        const std::string length = req.get_header_value("Content-Length");
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
        const bool whole = end == length.data() + length.size();
        if (length.empty() || !whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            res.status = 400;
            res.set_header("Connection", "close");
            res.set_content("invalid Content-Length", "text/plain");
            return false;
        }
        if (ec == std::errc() && value <= kMaxRequestBody) return true;
        res.status = 413;
        res.set_header("Connection", "close");
        res.set_content(fmt::format("a request body may hold at most {} bytes", kMaxRequestBody), "text/plain");
        return false;
    }

    void routes() {
        server.new_task_queue = [] { return new ConnectionThreads; };
        server.set_payload_max_length(kMaxRequestBody);
        // Within a body, the time allowed between reads; heads have their own deadline.
        server.set_read_timeout(kHeadTimeout);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return admit(req, res) && body_acceptable(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                                                : httplib::Server::HandlerResponse::Handled;
        });
        server.Post("/__qh/invoke", [this](const httplib::Request& req, httplib::Response& res) {
            auto call = parse_page_call(req.body);
            if (!call && !call.error().call) {
                res.status = 400;
                res.set_content(call.error().message, "text/plain");
                return;
            }
            res.status = 204;
            bridge->receive(req.body, CallSource{"main", true});
        });
        server.Get("/__qh/events", [this](const httplib::Request&, httplib::Response& res) {
            std::uint64_t mine;
            {
                std::lock_guard lock(mutex);
                mine = ++stream;
                cv.notify_all();
            }
            // A new stream is a new page: what was meant for the last one is dropped.
            bridge->new_document();
            res.set_header("Cache-Control", "no-store");
            auto sent_ready = std::make_shared<bool>(false);
            res.set_chunked_content_provider(
                "text/event-stream", [this, mine, sent_ready](size_t, httplib::DataSink& sink) {
                    if (!*sent_ready) {
                        *sent_ready = true;
                        const std::string ready = "data: {\"kind\":\"ready\"}\n\n";
                        return sink.write(ready.data(), ready.size());
                    }
                    {
                        std::unique_lock lock(mutex);
                        cv.wait_for(lock, kKeepAlive, [&] { return pending || stopping || stream != mine; });
                        if (stopping || stream != mine) return false;
                        pending = false;
                    }
                    std::string text;
                    for (const auto& m : bridge->outbox().drain()) text += "data: " + json_for_script(m) + "\n\n";
                    if (text.empty()) text = ": keep-alive\n\n";
                    return sink.write(text.data(), text.size());
                });
        });
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            auto asset = serve_asset(context.assets, req.path);
            if (!asset) {
                res.status = 404;
                res.set_content("the page build holds no index.html", "text/plain");
                return;
            }
            res.set_header("Content-Security-Policy", std::string(kContentPolicy));
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::move(asset->body), asset->content_type);
        });
    }
};

LoopbackBridge::LoopbackBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackBridge::~LoopbackBridge() {
    stop();
    wait();
}

Result<std::unique_ptr<LoopbackBridge>> LoopbackBridge::start(const AppContext& context, HostOps ops,
                                                              Dispatcher dispatcher, int port) {
    auto impl = std::make_unique<Impl>(context, std::move(ops), std::move(dispatcher));
    impl->routes();
    // The listening socket is noted to widen its queue after the bind: the library's own queue
    // of 5 drops connections that come in a burst (a page's requests, a browser's sockets), and
    // each dropped one waits a second before it is tried again. The address may be bound again
    // at once, but by no other socket at the same time.
    int listening = -1;
    impl->server.set_socket_options([&listening](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    if (port == 0) {
        impl->port = impl->server.bind_to_any_port("127.0.0.1");
    } else {
        impl->port = impl->server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl->port <= 0) return fail(LauncherError::other("cannot bind the loopback bridge on 127.0.0.1"));
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
    QH_DEBUG(kTarget, "loopback bridge listening", log::num("port", raw->port));
    return std::unique_ptr<LoopbackBridge>(new LoopbackBridge(std::move(impl)));
}

int LoopbackBridge::port() const { return impl_->port; }
const std::string& LoopbackBridge::token() const { return impl_->token; }
std::string LoopbackBridge::url() const {
    return fmt::format("http://127.0.0.1:{}/?qh_token={}", impl_->port, impl_->token);
}
std::shared_ptr<Bridge> LoopbackBridge::bridge() const { return impl_->bridge; }

void LoopbackBridge::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    impl_->server.stop();
}

void LoopbackBridge::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace qh::shell::loopback
