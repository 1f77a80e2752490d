// The transfer engine against our release server (HTTP/1.1) and Debian's nginx with and
// without HTTP/2: a reader slower than the network, a transfer held by its reader beside
// others, many threads at once, cancels while the server stalls, and clients destroyed right
// after their requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "integration/package_fixture.hpp"
#include "net/http.hpp"
#include "net/sha256.hpp"
#include "net/transfer_engine.hpp"
#include "nginx/nginx_server.hpp"
#include "release_server/release_server.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using http::detail::Delivery;
using http::detail::TransferEngine;
using http::detail::TransferSink;
using qh::testing::bytes_of;
using qh::testing::NginxHit;
using qh::testing::NginxServer;
using qh::testing::ReleaseServer;
using qh::testing::sha_of;
using qh::testing::write_file;
using namespace std::chrono_literals;

enum class Host : std::uint8_t { ReleaseServer, NginxHttp11, NginxHttp2 };

std::string host_name(const ::testing::TestParamInfo<Host>& info) {
    switch (info.param) {
        case Host::ReleaseServer: return "ReleaseServer";
        case Host::NginxHttp11: return "NginxHttp11";
        case Host::NginxHttp2: return "NginxHttp2";
    }
    return "?";
}

// Sockets of this process connected to `port`.
int sockets_to(int port) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == port) ++n;
    }
    return n;
}

// Event descriptors of this process: each engine keeps one to be woken.
int event_fds() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[eventfd]") ++n;
    }
    return n;
}

class EngineTest : public ::testing::TestWithParam<Host> {
protected:
    void SetUp() override { fs::create_directories(release()); }
    void TearDown() override {
        client.reset();
        nginx.reset();
        server.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Serves release() (files may be added later) and builds a client that trusts it.
    void serve(std::uint64_t nginx_limit_rate = 0) {
        if (GetParam() == Host::ReleaseServer) {
            server = std::make_unique<ReleaseServer>(ReleaseServer::Options{.root = release(), .tls_dir = dir.path() / "tls"});
            ca = server->tls().ca;
            base = server->base_url();
            port = server->port();
        } else {
            nginx = std::make_unique<NginxServer>(NginxServer::Options{.root = release(),
                                                                       .dir = dir.path() / "nginx",
                                                                       .http2 = http2(),
                                                                       .limit_rate = nginx_limit_rate});
            ca = nginx->tls().ca;
            base = nginx->base_url();
            port = nginx->port();
        }
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        client = *HttpClient::build();
    }

    bool http2() const { return GetParam() == Host::NginxHttp2; }
    std::string protocol() const { return http2() ? "HTTP/2.0" : "HTTP/1.1"; }
    fs::path release() const { return dir.path() / "release"; }

    std::vector<NginxHit> hits_under(const std::string& prefix) const {
        std::vector<NginxHit> out;
        for (auto& h : nginx->hits())
            if (h.path.starts_with(prefix)) out.push_back(h);
        return out;
    }

    // A handle set up as HttpClient sets up its own, for the engine itself.
    CURL* easy_for(const std::string& url) const {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
        return c;
    }

    qh::testing::TempDir dir;
    std::unique_ptr<ReleaseServer> server;
    std::unique_ptr<NginxServer> nginx;
    fs::path ca;
    std::string base;
    int port = 0;
    std::shared_ptr<HttpClient> client;
};

// A reader slower than the network: the transfer is paused while a full queue waits unread
// and resumed as the reader catches up. The body comes whole and in order, and what waits for
// the reader (one batch: what arrives between two keep_going calls) never passes the bound by
// more than one chunk, however far the body runs ahead.
TEST_P(EngineTest, ASlowReaderGetsTheWholeBodyAndNeverMoreThanTheQueueWaits) {
    const std::string body = bytes_of(std::size_t{48} << 20, 1);
    write_file(release() / "big.bin", body);
    serve();

    std::size_t batch = 0, largest_batch = 0, largest_chunk = 0, total = 0;
    Sha256 hash;
    http::Request req{.url = base + "big.bin"};
    req.keep_going = [&] {
        largest_batch = std::max(largest_batch, batch);
        batch = 0;
        return true;
    };
    auto res = client->stream(req, nullptr, [&](std::string_view chunk) {
        hash.update(chunk);
        const std::size_t before = total;
        total += chunk.size();
        batch += chunk.size();
        largest_chunk = std::max(largest_chunk, chunk.size());
        // A little on every chunk and a long rest every 8 MiB, in which the queue fills up.
        constexpr std::size_t kRestEvery = std::size_t{8} << 20;
        std::this_thread::sleep_for(before / kRestEvery != total / kRestEvery ? 100ms : 20us);
        return true;
    });
    largest_batch = std::max(largest_batch, batch);
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->multiplexed, http2());
    EXPECT_EQ(total, body.size());
    EXPECT_EQ(hash.finish_hex(), sha_of(body));
    RecordProperty("largest_batch", std::to_string(largest_batch));
    RecordProperty("largest_chunk", std::to_string(largest_chunk));
    EXPECT_GE(largest_batch, TransferEngine::kQueuedBytes) << "the reader never fell a whole queue behind";
    EXPECT_LE(largest_batch, TransferEngine::kQueuedBytes + largest_chunk);
    if (nginx) {
        const auto hits = hits_under("/big.bin");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].protocol, protocol());
        EXPECT_EQ(hits[0].body_bytes, body.size());
    }
}

// One engine, two transfers (over HTTP/2 on one connection): the first one's reader stops on
// its first chunk until the second body is all in, so the first stays paused throughout. A
// pause that held up the engine or the connection would leave the second waiting for ever.
TEST_P(EngineTest, ATransferHeldByItsReaderDoesNotHoldUpAnotherOnTheSameEngine) {
    const std::string held_body = bytes_of(std::size_t{48} << 20, 2);
    const std::string other_body = bytes_of(std::size_t{8} << 20, 3);
    write_file(release() / "held.bin", held_body);
    write_file(release() / "other.bin", other_body);
    serve();
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    auto engine = TransferEngine::start();
    ASSERT_TRUE(engine) << engine.error().display();

    struct Read {
        std::string body;
        long status = 0;
        bool multiplexed = false;
    };
    auto sink_into = [](Read& r, std::function<void()> on_first_body) {
        TransferSink sink;
        sink.on_delivery = [&r, first = std::move(on_first_body)](const Delivery& d) {
            if (d.kind == Delivery::Kind::HeaderLine) {
                if (d.status) r.status = d.status, r.multiplexed = d.multiplexed;
                return true;
            }
            if (r.body.empty() && first) first();
            r.body.append(d.bytes);
            return true;
        };
        return sink;
    };

    std::promise<void> held_started;
    std::promise<void> other_done;
    auto other_in = other_done.get_future().share();
    std::atomic<bool> waited_in_vain{false};
    Read held, other;
    CURL* held_easy = easy_for(base + "held.bin");
    CURL* other_easy = easy_for(base + "other.bin");
    auto held_run = std::async(std::launch::async, [&] {
        const TransferSink sink = sink_into(held, [&] {
            held_started.set_value();
            if (other_in.wait_for(60s) != std::future_status::ready) waited_in_vain = true;
        });
        return (*engine)->perform(held_easy, sink);
    });
    if (held_started.get_future().wait_for(60s) != std::future_status::ready) {
        other_done.set_value();
        const auto out = held_run.get();
        FAIL() << "the held transfer brought no body: " << curl_easy_strerror(out.code);
    }
    const auto other_out = (*engine)->perform(other_easy, sink_into(other, {}));
    other_done.set_value();
    const auto held_out = held_run.get();
    curl_easy_cleanup(held_easy);
    curl_easy_cleanup(other_easy);

    EXPECT_FALSE(waited_in_vain) << "the second transfer did not end while the first was held";
    EXPECT_EQ(other_out.code, CURLE_OK) << curl_easy_strerror(other_out.code);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(sha_of(other.body), sha_of(other_body));
    EXPECT_EQ(held_out.code, CURLE_OK) << curl_easy_strerror(held_out.code);
    EXPECT_FALSE(held_out.aborted);
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body.size(), held_body.size());
    EXPECT_EQ(sha_of(held.body), sha_of(held_body));
    EXPECT_EQ(held.multiplexed, http2());
    if (nginx && http2()) {
        std::set<std::uint64_t> connections;
        for (const auto& h : nginx->hits()) connections.insert(h.connection);
        EXPECT_EQ(connections.size(), 1u) << "both streams were to share one connection";
    }
}

// Many threads at once each get their own body. Over HTTP/2 each engine carries its share on
// one connection, never one each; over HTTP/1.1 no more connections are opened to the host
// than the client's bound (its engines' together).
TEST_P(EngineTest, ManyThreadsAtOnceGetTheirOwnBodiesOverFewConnections) {
    constexpr int kThreads = 200;
    std::vector<std::string> bodies;
    for (int i = 0; i < kThreads; ++i) {
        bodies.push_back(bytes_of(32 * 1024 + static_cast<std::size_t>(i) * 97, 100 + static_cast<unsigned>(i)));
        write_file(release() / fmt::format("many/{}.bin", i), bodies.back());
    }
    serve();
    // Our server holds each answer a moment, so that every thread's request is out at once.
    if (server) server->set_request_delay(100ms);

    std::latch go(kThreads);
    std::vector<Result<http::Response>> got(kThreads, fail(LauncherError::cancelled()));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            got[i] = client->send({.url = base + fmt::format("many/{}.bin", i)});
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(got[i]) << i << ": " << got[i].error().display();
        EXPECT_EQ(got[i]->status, 200) << i;
        EXPECT_EQ(got[i]->multiplexed, http2()) << i;
        EXPECT_EQ(sha_of(got[i]->body), sha_of(bodies[i])) << i;
    }

    const auto bound = static_cast<std::size_t>(TransferEngine::kEngines * TransferEngine::kHostConnections);
    std::size_t connections = 0;
    if (server) {
        connections = server->connections();
        RecordProperty("most_requests_at_once", std::to_string(server->most_requests_at_once()));
        EXPECT_GE(server->most_requests_at_once(), 2u);
        EXPECT_LE(server->most_requests_at_once(), bound);
    } else {
        const auto hits = hits_under("/many/");
        ASSERT_EQ(hits.size(), static_cast<std::size_t>(kThreads));
        std::set<std::uint64_t> ids;
        for (const auto& h : hits) {
            EXPECT_EQ(h.protocol, protocol()) << h.path;
            ids.insert(h.connection);
        }
        connections = ids.size();
    }
    RecordProperty("connections", std::to_string(connections));
    if (http2()) {
        // Each engine's share of the requests, as few connections as carry it at once.
        const std::size_t per_engine = (kThreads + TransferEngine::kEngines - 1) / TransferEngine::kEngines;
        const std::size_t each = (per_engine + TransferEngine::kStreamsPerConnection - 1) / TransferEngine::kStreamsPerConnection;
        EXPECT_LE(connections, TransferEngine::kEngines * each) << "requests that could share a connection opened their own";
    } else {
        EXPECT_LE(connections, bound);
    }
}

// A request cancelled while its server sends nothing (ours stalls; nginx is held to a trickle
// that would take minutes) ends at once with Cancelled, and the client serves the next
// request. Cancelled by keep_going from another thread during the stall, or by on_data on the
// last chunk before it.
TEST_P(EngineTest, ACancelDuringAStallEndsAtOnceAndTheClientGoesOn) {
    constexpr std::uint64_t kBeforeStall = 300000;
    // Longer than the test may run: a cancel that waits for the server never ends, and the
    // fixture's stop ends the stalled body.
    constexpr auto kStall = 3600s;
    write_file(release() / "stalls.bin", bytes_of(std::size_t{4} << 20, 4));
    write_file(release() / "next.txt", "the next request");
    serve(/*nginx_limit_rate=*/16 * 1024);
    if (server) {
        server->set_faults({.path_contains = "stalls.bin",
                            .stall_after = kBeforeStall,
                            .stall_seconds = std::chrono::duration<double>(kStall).count()});
    }
    // Under nginx's trickle the first bytes are enough.
    const std::uint64_t enough = server ? kBeforeStall : 1;

    enum class By { KeepGoing, OnData };
    for (const By by : {By::KeepGoing, By::OnData}) {
        SCOPED_TRACE(by == By::KeepGoing ? "keep_going" : "on_data");
        std::atomic<bool> cancel{false};
        std::promise<void> in;
        bool told = false;
        std::uint64_t got = 0;
        http::Request req{.url = base + "stalls.bin", .stall_timeout = std::chrono::seconds(600)};
        req.keep_going = [&] { return !cancel.load(); };
        std::thread canceller;
        if (by == By::KeepGoing) {
            canceller = std::thread([&] {
                in.get_future().wait();
                std::this_thread::sleep_for(300ms);  // into the stall
                cancel = true;
            });
        }
        auto res = client->stream(req, nullptr, [&](std::string_view chunk) {
            got += chunk.size();
            if (got < enough || told) return true;
            told = true;
            if (by == By::OnData) return false;
            in.set_value();
            return true;
        });
        if (canceller.joinable()) {
            if (!told) in.set_value();  // the body ended some other way: the canceller is not to wait
            canceller.join();
        }
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind(), ErrorKind::Cancelled) << res.error().display();
        ASSERT_TRUE(told);

        auto next = client->send({.url = base + "next.txt"});
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "the next request");
    }
}

// Clients built, used by several threads (one request given up at its head, one in its body)
// and destroyed at once, dozens of times: nothing hangs, and each leaves no connection and no
// engine behind.
TEST_P(EngineTest, AClientDestroyedRightAfterItsRequestsLeavesNothingBehind) {
    write_file(release() / "small.txt", "small");
    const std::string big = bytes_of(std::size_t{2} << 20, 5);
    write_file(release() / "big.bin", big);
    serve();
    client.reset();
    const int events_before = event_fds();

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto c = *HttpClient::build();
        std::vector<std::string> problems(4);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            auto r = c->send({.url = base + "small.txt"});
            if (!r || r->body != "small") problems[0] = r ? r->body : r.error().display();
        });
        threads.emplace_back([&] {
            auto r = c->send({.url = base + "big.bin"});
            if (!r || r->body.size() != big.size()) problems[1] = r ? "short body" : r.error().display();
        });
        threads.emplace_back([&] {
            auto r = c->stream({.url = base + "big.bin"}, [](const http::Response&) { return false; },
                               [](std::string_view) { return true; });
            if (r || r.error().kind() != ErrorKind::Cancelled) problems[2] = "head refusal not cancelled";
        });
        threads.emplace_back([&] {
            auto r = c->stream({.url = base + "big.bin"}, nullptr, [](std::string_view) { return false; });
            if (r || r.error().kind() != ErrorKind::Cancelled) problems[3] = "body refusal not cancelled";
        });
        for (auto& t : threads) t.join();
        c.reset();
        for (const auto& p : problems) EXPECT_EQ(p, "");
        ASSERT_EQ(sockets_to(port), 0) << "a connection outlived its client";
        ASSERT_EQ(event_fds(), events_before) << "an engine outlived its client";
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, EngineTest,
                         ::testing::Values(Host::ReleaseServer, Host::NginxHttp11, Host::NginxHttp2), host_name);

}  // namespace
}  // namespace qh
