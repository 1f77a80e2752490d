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
#include <thread>

#include "net/http.hpp"
#include "release_server/test_tls.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores the old state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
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
    explicit Running(std::unique_ptr<Server> server) : server_(std::move(server)) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Running() {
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

void add_routes(httplib::Server& s, std::atomic<int>* redirect_target_port = nullptr) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
        res.set_header("X-Echo-Custom", req.get_header_value("X-Custom"));
        res.set_header("X-Echo-Accept", req.get_header_value("Accept"));
        res.set_content("hello world", "text/plain");
    });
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
        ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("ALL_PROXY", nullptr),
            d("all_proxy", nullptr), e("NO_PROXY", nullptr), f("no_proxy", nullptr);
        ::setenv(var, proxy_url.c_str(), 1);
        auto client = *HttpClient::build();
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
            for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(e.path().filename().string());
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
                if (ntohs(peer.sin_port) != srv.port()) continue;  // the server's side, not ours
                ++client_sockets;
                all_cloexec = all_cloexec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_GE(client_sockets, 1);
    EXPECT_TRUE(all_cloexec);
}

TEST(HttpClientTest, OneClientServesManyThreads) {
    Running<httplib::Server> srv(std::make_unique<httplib::Server>());
    add_routes(srv.server());
    auto client = *HttpClient::build();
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

}  // namespace
}  // namespace qh
