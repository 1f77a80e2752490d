#include "shell/loopback/loopback.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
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
// head (or hold an event stream) never keep another from being answered; each waits for its
// head at most kHeadTimeout between reads. Past kMaxConnections, new ones wait their turn.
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
    httplib::Server server;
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
        server.set_read_timeout(kHeadTimeout);
        server.set_keep_alive_timeout(kHeadTimeout.count());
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
