/*
 * Checks HttpClient end to end against servers that run in the test process on loopback ports the
 * kernel picks. A typical test starts a Running server, fills it through add_routes, builds a
 * client and compares what send or stream gives back, often down to the exact error text. RawHost
 * stands in where connections must be dropped, answers delayed or arrivals counted. Handlers run
 * on server threads, so state they share with a test is atomic or under a mutex and must outlive
 * the server. Tests that depend on proxy or certificate variables set them under ScopedEnv guards
 * before they build the client.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "net/http.hpp"
#include "support/wait_until.hpp"
#include "release_server/test_tls.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores the old state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because a later setenv may invalidate the pointer getenv
        // returned. An empty optional means the variable was unset, which differs from set to an
        // empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs an httplib server on 127.0.0.1 on a thread of its own.
template <class Server>
class Running {
public:
    // Binding comes before the thread, so the port is known at once, and the constructor returns
    // only when the server reports that it runs: a first request cannot come too early. The thread
    // captures this, which holds because the class can be neither copied nor moved.
    explicit Running(std::unique_ptr<Server> server) : server_(std::move(server)) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Running() {
        // stop() makes listen_after_bind return, so the join can finish. The join must come before
        // the members go: the thread still uses server_, and destroying a joinable std::thread
        // ends the process.
        server_->stop();
        thread_.join();
    }
    Server& server() { return *server_; }
    int port() const { return port_; }

private:
    std::unique_ptr<Server> server_;
    int port_ = 0;
    std::thread thread_;
};

// The port pointer is read when a request arrives, not when the route is added, so the atomic must
// outlive the server. Without it /to-http points at port 1.
void add_routes(httplib::Server& s, std::atomic<int>* redirect_target_port = nullptr) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
        res.set_header("X-Echo-Custom", req.get_header_value("X-Custom"));
        res.set_header("X-Echo-Accept", req.get_header_value("Accept"));
        res.set_content("hello world", "text/plain");
    });
    // Answers /chain/n with n redirects in a row: /chain/2 leads to /chain/1, then to /chain/0,
    // which ends the chain. The location has no scheme or host, so each hop stays on the same
    // server.
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("end of chain", "text/plain");
        } else {
            res.set_redirect("/chain/" + std::to_string(n - 1), 302);
        }
    });
    s.Get("/to-http", [redirect_target_port](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(redirect_target_port ? redirect_target_port->load() : 1) +
                             "/hello",
                         302);
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        // Called repeatedly with the count of bytes sent so far. The call at offset 0 writes three
        // bytes; later ones sleep 100 ms and write nothing. Returning false once the connection is
        // no longer writable ends the response, so it does not tie up a server thread.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("abc", 3);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.is_writable();  // keeps the connection open, sends nothing
        });
    });
}

std::string base(int port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(HttpClientTest, SendsUserAgentAndHeadersAndReadsTheBody) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    http::Request req;
    req.url = base(srv.port()) + "/hello";
    req.headers = {{"X-Custom", "42"}};
    auto res = (*client)->send(req);
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello world");
    EXPECT_EQ(res->header("X-ECHO-AGENT"), "QuillhavenLauncher/0.7.0");
    EXPECT_EQ(res->header("x-echo-custom"), "42");
    EXPECT_EQ(res->header("x-echo-accept"), "*/*");
    EXPECT_EQ(res->url, req.url);
}

TEST(HttpClientTest, FollowsAtMostTenRedirects) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();

    // Ten redirects still pass: /chain/10 reaches /chain/0 with the eleventh request, and url
    // names that last address. With /chain/11 the error names the URL the caller gave, not the hop
    // where the client stopped.
    auto ten = client->send({.url = base(srv.port()) + "/chain/10"});
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "end of chain");
    EXPECT_EQ(ten->url, base(srv.port()) + "/chain/0");

    const std::string eleven = base(srv.port()) + "/chain/11";
    auto res = client->send({.url = eleven});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Http);
    EXPECT_EQ(res.error().display(), "HTTP error: too many redirects (more than 10) for url (" + eleven + ")");
}

TEST(HttpClientTest, RefusesSchemesOtherThanHttpAndHttps) {
    auto client = *HttpClient::build();
    // No server runs here; the exact message tells a refusal by scheme from a failed connection.
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        auto res = client->send({.url = url});
        ASSERT_FALSE(res) << url;
        EXPECT_EQ(res.error().display(),
                  std::string("HTTP error: unsupported URL scheme in ") + url + ": only http and https are allowed");
    }
}

TEST(HttpClientTest, ConnectionFailureNamesTheUrl) {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        Running<httplib::Server> srv(std::make_unique<httplib::Server>());
        port = srv.port();
    }
    auto client = *HttpClient::build();
    const std::string url = base(port) + "/x";
    auto res = client->send({.url = url});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().display().starts_with("HTTP error: request to " + url + " failed: ")) << res.error().display();
}

TEST(HttpClientTest, HttpsWithTestAuthorityAndNoDowngradeOnRedirect) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("qh_http_tls_" + std::to_string(::getpid()));
    const auto tls = qh::testing::write_test_tls(dir);
    // Declared ahead of both servers and so destroyed after them: the /to-http handler reads it on
    // a thread of the secure server.
    std::atomic<int> plain_port{0};
    Running<httplib::Server> plain(std::make_unique<httplib::Server>());
    add_routes(plain.server());
    plain_port = plain.port();
    Running<httplib::SSLServer> secure(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
    add_routes(secure.server(), &plain_port);

    {
        // Without the authority the server's certificate is refused.
        ScopedEnv file("SSL_CERT_FILE", nullptr);
        ScopedEnv cadir("SSL_CERT_DIR", nullptr);
        // Built while both variables are unset and dropped with the scope. The case that must
        // succeed uses another client, built after SSL_CERT_FILE names the test authority.
        auto client = *HttpClient::build();
        auto res = client->send({.url = base(secure.port(), "https") + "/hello"});
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().display().find("certificate"), std::string::npos) << res.error().display();
    }

    ScopedEnv file("SSL_CERT_FILE", tls.ca.c_str());
    auto client = *HttpClient::build();
    auto ok = client->send({.url = base(secure.port(), "https") + "/chain/2"});
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body, "end of chain");

    const std::string from = base(secure.port(), "https") + "/to-http";
    auto down = client->send({.url = from});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().display(), "HTTP error: redirect from https to http refused: " + from + " -> " +
                                          base(plain.port()) + "/hello");
}

// Three transfers share one client: one stopped by the body callback, one by the head callback,
// one left to finish. A callback returns false to stop, and the stop comes back as an error of
// kind Cancelled, not as success with a short body.
TEST(HttpClientTest, StreamAbortsWhenACallbackSaysStop) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();
    const http::Request req{.url = base(srv.port()) + "/big"};

    std::size_t got = 0;
    int heads = 0;
    auto res = client->stream(
        req,
        [&](const http::Response& head) {
            ++heads;
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("content-length"), std::to_string(1 << 20));
            return true;
        },
        [&](std::string_view chunk) {
            got += chunk.size();
            return false;
        });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(heads, 1);
    EXPECT_GT(got, 0u);
    // Stopping at the first chunk must leave part of the 1,048,576 bytes undelivered; a client
    // that gathered the whole body before calling back would fail here.
    EXPECT_LT(got, std::size_t{1} << 20);

    bool data = false;
    auto refused = client->stream(req, [](const http::Response&) { return false; }, [&](std::string_view) {
        data = true;
        return true;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(data);

    // The same client goes on working after aborted transfers.
    auto whole = client->stream(req, nullptr, [&](std::string_view c) {
        got += c.size();
        return true;
    });
    EXPECT_TRUE(whole);
}

TEST(HttpClientTest, StallAndTotalTimeOuts) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();
    const std::string url = base(srv.port()) + "/stall";

    http::Request stall{.url = url};
    // The route sends three bytes and goes quiet, so a second without data trips this limit. seen
    // shows that bytes from before the time-out still reached the callback.
    stall.stall_timeout = std::chrono::seconds(1);
    std::string seen;
    auto a = client->stream(stall, nullptr, [&](std::string_view c) {
        seen.append(c);
        return true;
    });
    ASSERT_FALSE(a);
    EXPECT_EQ(seen, "abc");
    EXPECT_TRUE(a.error().display().starts_with("HTTP error: request to " + url + " timed out")) << a.error().display();

    http::Request total{.url = url};
    // This limit covers the whole exchange: the head and first bytes may come at once, yet the
    // request fails because the body never ends.
    total.total_timeout = std::chrono::milliseconds(300);
    auto b = client->send(total);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().display().starts_with("HTTP error: request to " + url + " timed out")) << b.error().display();
}

TEST(HttpClientTest, ProxiesFromUpperAndLowerCaseVariables) {
    std::atomic<int> proxied{0};
    std::string target;
    std::mutex m;
    auto proxy_server = std::make_unique<httplib::Server>();
    // Matches whatever target the client asks for. The handler writes target on a server thread
    // while the test reads it, hence the mutex; the captured variables are declared before the
    // proxy and so outlive it.
    proxy_server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        ++proxied;
        std::lock_guard lock(m);
        target = req.target;
        res.set_content("via proxy", "text/plain");
    });
    Running<httplib::Server> proxy(std::move(proxy_server));
    Running<httplib::Server> direct(std::make_unique<httplib::Server>());
    add_routes(direct.server());
    const std::string proxy_url = base(proxy.port());

    for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
        // All six names are cleared first, so that only the one under test counts. The guards must
        // precede the plain setenv: at the end of each round they restore the earlier state and so
        // undo that call too.
        ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("ALL_PROXY", nullptr),
            d("all_proxy", nullptr), e("NO_PROXY", nullptr), f("no_proxy", nullptr);
        ::setenv(var, proxy_url.c_str(), 1);
        auto client = *HttpClient::build();
        // Names under .invalid never resolve, so the answer can only come through the proxy. A
        // proxied plain http request carries the absolute URL as its target, which the check below
        // relies on.
        auto res = client->send({.url = "http://releases.example.invalid/tooling/x"});
        ASSERT_TRUE(res) << var << ": " << res.error().display();
        EXPECT_EQ(res->body, "via proxy") << var;
        std::lock_guard lock(m);
        EXPECT_EQ(target, "http://releases.example.invalid/tooling/x") << var;
    }
    EXPECT_EQ(proxied.load(), 3);

    // NO_PROXY (upper case too) sends the request straight to the host.
    ScopedEnv a("HTTP_PROXY", proxy_url.c_str()), b("NO_PROXY", "127.0.0.1"), c("http_proxy", nullptr),
        d("no_proxy", nullptr);
    auto client = *HttpClient::build();
    auto res = client->send({.url = base(direct.port()) + "/hello"});
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->body, "hello world");
    // Still 3, one for each variable tried above: the proxy never saw this request.
    EXPECT_EQ(proxied.load(), 3);
}

// The client's connection must not leak into the processes the launcher starts.
TEST(HttpClientTest, ConnectionsAreCloseOnExec) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();
    int client_sockets = 0;
    bool all_cloexec = true;
    auto res = client->stream(
        {.url = base(srv.port()) + "/hello"},
        [&](const http::Response&) {
            // The scan runs inside the head callback because the connection is still in use then;
            // after stream returns it may be closed. Descriptors that are not sockets, or have no
            // IPv4 peer, are passed over.
            for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(e.path().filename().string());
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
                // Both ends of the connection live in this process. Seen from the client's end the
                // peer port is the server's port; seen from the accepted end it is the client's
                // ephemeral port.
                if (ntohs(peer.sin_port) != srv.port()) continue;  // the server's side, not ours
                ++client_sockets;
                all_cloexec = all_cloexec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_TRUE(res) << res.error().display();
    // With no socket found all_cloexec would still be true, so this makes sure that something was
    // checked.
    EXPECT_GE(client_sockets, 1);
    EXPECT_TRUE(all_cloexec);
}

TEST(HttpClientTest, OneClientServesManyThreads) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();
    // Eight threads with ten requests each give 80. Every request follows one redirect, so the
    // server answers 160. The threads use locals by reference, which holds because they are joined
    // before the test reads ok or returns.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) {
                auto r = client->send({.url = base(srv.port()) + "/chain/1"});
                if (r && r->body == "end of chain") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
}

// A host of raw sockets, a thread per connection and a listen queue long enough for every
// test's requests at once: it takes each request, closes the first `drops` connections before
// answering, and answers the rest with `answer` after `delay` (a POST after `post_delay`). It
// counts connections and the requests it holds, so a test sees every send.
class RawHost {
public:
    // drops counts connections in the order they are accepted: with 2, the first and second are
    // closed unanswered and the third gets an answer. answer is written as it stands, so it must
    // hold the status line, headers and body.
    struct Options {
        int drops = 0;
        std::string answer;
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds post_delay{0};
    };
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
    // The accepting thread starts last, so a failed call throws before there is a thread to join.
    explicit RawHost(Options options) : options_(std::move(options)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { serve(); });
    }
    ~RawHost() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown wakes the blocked accept4, and serve returns. The acceptor is joined first
        // because it appends to the vector walked next. A connection thread still waiting in read
        // ends when its client closes; the tests declare the host before the client, so the client
        // goes first.
        acceptor_.join();
        for (auto& t : connections_threads_) t.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    int holding() const { return holding_.load(); }
    int most_held() const { return most_held_.load(); }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const int n = ++connections_;
            connections_threads_.emplace_back([this, c, n] { answer(c, n); });
        }
    }
    void answer(int c, int n) {
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the request head and does not wait for a body. If
        // the client closes early or the read fails, nothing is answered.
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t r = ::read(c, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        if (n > options_.drops && got.find("\r\n\r\n") != std::string::npos) {
            const int now = ++holding_;
            // Raises the maximum without a lock. A failed exchange reloads m: with now at 5 and m
            // at 3, another thread storing 4 leads to a new try, while 6 ends the loop.
            for (int m = most_held_.load(); now > m && !most_held_.compare_exchange_weak(m, now);) {
            }
            std::this_thread::sleep_for(got.starts_with("POST") ? options_.post_delay : options_.delay);
            // Lowered before the write, so holding() counts requests that have arrived and are
            // still unanswered.
            --holding_;
            (void)!::write(c, options_.answer.data(), options_.answer.size());
        }
        ::close(c);
    }
    Options options_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> holding_{0};
    std::atomic<int> most_held_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_threads_;
};

// Servers that answer slowly, as a busy dedicated server does: every request is charged only
// for its own time, never for waiting behind the others to the same host.
TEST(HttpClientTest, SlowAnswersToOneHostAreNotHeldBehindEachOther) {
    RawHost host({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                  .delay = std::chrono::milliseconds(1500),
                  .post_delay = std::chrono::milliseconds(1600)});
    auto client = *HttpClient::build();
    auto status = [&] {
        // The limit of 2000 ms leaves room for one answer of 1500 ms. Two in line on one
        // connection would take 3000 ms, so queueing charged to a request shows up as a time-out.
        http::Request r{.url = base(host.port()) + "/status", .total_timeout = std::chrono::milliseconds(2000)};
        r.follow_redirects = false;
        r.use_proxy = false;
        return client->send(r);
    };

    std::vector<std::future<Result<http::Response>>> queries;
    // std::launch::async gives each query its own thread; deferred ones would run one after
    // another at get() and never meet at the host.
    for (int i = 0; i < 64; ++i) queries.push_back(std::async(std::launch::async, status));
    for (auto& q : queries) {
        auto r = q.get();
        EXPECT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) : r.error().display());
    }
    // All of them reached the host together: none waited for another's answer.
    EXPECT_EQ(host.most_held(), 64);

    // More than the host's connections: those that wait for one are charged from their send on.
    queries.clear();
    // A query that waits a full round for a connection ends about 3000 ms after the call, 1500
    // waiting and 1500 being answered, and must still pass under its 2000 ms limit.
    for (int i = 0; i < 160; ++i) queries.push_back(std::async(std::launch::async, status));
    for (auto& q : queries) {
        auto r = q.get();
        EXPECT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) : r.error().display());
    }

    queries.clear();
    for (int i = 0; i < 8; ++i) queries.push_back(std::async(std::launch::async, status));
    // The POST must start while all eight queries are held. Queued behind them it could need 1500
    // + 1600 = 3100 ms, over its limit of 3000.
    ASSERT_TRUE(qh::testing::wait_until([&] { return host.holding() == 8; }, std::chrono::seconds(30)));
    http::Request broadcast{.method = "POST", .url = base(host.port()) + "/admin/broadcast", .body = R"({"message":"hi"})",
                            .total_timeout = std::chrono::milliseconds(3000)};
    broadcast.follow_redirects = false;
    broadcast.use_proxy = false;
    auto b = client->send(broadcast);
    EXPECT_TRUE(b && b->status == 200) << (b ? std::to_string(b->status) : b.error().display());
    for (auto& q : queries) EXPECT_TRUE(q.get());
}

// A connection closed before the head is sent again, a few times, only for a request that is
// safe to repeat; an answer, however wrong, is never asked for again.
TEST(HttpClientTest, ConnectionFailuresBeforeTheHeadAreSentAgainABoundedNumberOfTimes) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    const std::string wrong = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        int drops;
        std::string answer;
        bool idempotent;
        long status;  // 0: fails
        int connections;
    };
    // connections equals the number of sends, since a RawHost connection carries one request. Two
    // drops need a third send; a request not marked idempotent gets just one; with 1000 drops the
    // client gives up after eight, the first and seven repeats.
    const Case cases[] = {
        {"two drops, then the answer", 2, ok, true, 200, 3},
        {"a wrong answer is the answer", 0, wrong, true, 500, 1},
        {"not safe to repeat", 1, ok, false, 0, 1},
        {"every send dropped", 1000, ok, true, 0, 8},
    };
    for (const Case& c : cases) {
        RawHost host({.drops = c.drops, .answer = c.answer});
        auto client = *HttpClient::build();
        http::Request req{.url = base(host.port()) + "/file"};
        req.idempotent = c.idempotent;
        auto r = client->send(req);
        if (c.status) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(r->status, c.status) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().display().find("Empty reply from server"), std::string::npos) << c.name << ": " << r.error().display();
        }
        EXPECT_EQ(host.connections(), c.connections) << c.name;
        // The first send is no repeat: three connections give a count of 2, eight give 7 and one
        // gives 0. Host and client are new for each case, so both counters start at zero.
        EXPECT_EQ(client->resent_count(), static_cast<std::uint64_t>(c.connections - 1)) << c.name;
    }
}

// A time-out says what ran out of time.
TEST(HttpClientTest, TimeOutsNameWhatTimedOut) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    srv.server().Get("/late", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    // Takes the TCP connection (the kernel does) and never says a word of TLS.
    RawHost silent({.drops = 1000});
    struct Case {
        std::string url;
        bool stall;
        std::string says;
    };
    // /stall is listed twice: its first bytes arrive and then nothing, and the message must name
    // whichever limit was set. /late sends nothing for 1500 ms, so its 300 ms run out before the
    // head.
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(silent.port()) + "/x", false, "timed out in the TLS handshake (300 ms)"},
        {base(srv.port()) + "/late", false, "timed out waiting for the first byte of the answer (300 ms)"},
        {base(srv.port()) + "/stall", false, "timed out: over its total time of 300 ms"},
        {base(srv.port()) + "/stall", true, "timed out: stalled, under 1 bytes a second for 1 s"},
    };
    // The system's bundle, whatever an earlier test left in the environment: the handshake
    // itself must be what waits.
    ScopedEnv file("SSL_CERT_FILE", nullptr), dir("SSL_CERT_DIR", nullptr);
    auto client = *HttpClient::build();
    for (const Case& c : cases) {
        http::Request req{.url = c.url};
        if (c.stall) req.stall_timeout = std::chrono::seconds(1);
        else req.total_timeout = std::chrono::milliseconds(300);
        auto r = client->send(req);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().display(), "HTTP error: request to " + c.url + " " + c.says) << c.url;
    }
}

// An answer whose header block alone is a mebibyte is refused by name.
TEST(HttpClientTest, AnOversizedHeaderIsAClearError) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    // 256 headers of 4096 bytes add up to 1,048,576 bytes with no single long line; /line puts the
    // same amount into one header. Both shapes must give the same kind of error.
    srv.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 256; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(4096, 'f'));
        res.set_content("x", "text/plain");
    });
    srv.server().Get("/line", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-One", std::string(1 << 20, 'f'));
        res.set_content("x", "text/plain");
    });
    auto client = *HttpClient::build();
    for (const char* path : {"/huge", "/line"}) {
        auto r = client->send({.url = base(srv.port()) + path});
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().display().find("header is larger than"), std::string::npos) << r.error().display();
    }
}

}  // namespace
}  // namespace qh
