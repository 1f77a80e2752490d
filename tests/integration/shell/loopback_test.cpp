/*
 * Checks the bridge that serves the app's page and takes its command calls over HTTP on 127.0.0.1.
 * The guard functions are called directly; the other tests start a bridge each and reach it
 * through httplib, or through raw sockets when a request has to be malformed or left unfinished. A
 * call is posted to /__qh/invoke and answered there with an empty status, while its messages and
 * result arrive on the /__qh/events stream. The fixture's "echo" command works on its own thread,
 * so tests wait for events and do not count on the post having finished the call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/loopback/loopback.hpp"
#include "shell/serve.hpp"

namespace qh {
namespace {

using json = nlohmann::ordered_json;
namespace lb = shell::loopback;

TEST(LoopbackGuards, HostOriginAndCookie) {
    // Name and port both have to match; a Host without its port is refused too.
    EXPECT_TRUE(lb::host_allowed("127.0.0.1:4000", 4000));
    EXPECT_TRUE(lb::host_allowed("localhost:4000", 4000));
    EXPECT_FALSE(lb::host_allowed("127.0.0.1:4001", 4000));
    EXPECT_FALSE(lb::host_allowed("evil.test:4000", 4000));
    EXPECT_FALSE(lb::host_allowed("127.0.0.1", 4000));
    EXPECT_FALSE(lb::host_allowed("", 4000));
    EXPECT_FALSE(lb::origin_allowed("", 4000));
    EXPECT_TRUE(lb::origin_allowed("http://localhost:4000", 4000));
    EXPECT_FALSE(lb::origin_allowed("http://evil.test", 4000));
    EXPECT_FALSE(lb::origin_allowed("null", 4000));
    struct From {
        const char* origin;
        const char* site;
        const char* mode;
        bool allowed;
    };
    // An Origin that is present decides by itself: in the last row "same-origin" does not make up
    // for port 4001. Without one, "same-origin" passes in both modes listed, but "none" only for a
    // navigation.
    const From from[] = {
        {"http://127.0.0.1:4000", "", "", true},
        {"http://127.0.0.1:4000", "same-origin", "cors", true},
        {"", "same-origin", "cors", true},
        {"", "same-origin", "no-cors", true},
        {"", "none", "navigate", true},
        // Another page on 127.0.0.1 is same-site: its no-cors requests carry the cookie.
        {"", "same-site", "no-cors", false},
        {"", "cross-site", "navigate", false},
        {"", "none", "no-cors", false},
        {"", "", "", false},
        {"http://127.0.0.1:4001", "same-site", "cors", false},
        {"http://127.0.0.1:4001", "same-origin", "cors", false},
    };
    for (const auto& f : from)
        EXPECT_EQ(lb::request_from_app(f.origin, f.site, f.mode, 4000), f.allowed) << f.origin << " " << f.site << " " << f.mode;
    // The name has to match as a whole, so xqh_token does not count as qh_token.
    EXPECT_EQ(lb::cookie_token("a=1; qh_token=abc; b=2"), "abc");
    EXPECT_EQ(lb::cookie_token("xqh_token=abc"), "");
    // Two empty tokens are equal as strings but must not match, or a request without a cookie
    // could pass against an unset token.
    EXPECT_FALSE(lb::same_token("", ""));
    EXPECT_FALSE(lb::same_token("abc", "abd"));
    EXPECT_TRUE(lb::same_token("abc", "abc"));
}

// Starts a bridge with the embedded page and one command, and builds the cookie from the token of
// that bridge.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = generate_context(embedded_assets());
        auto started = lb::LoopbackBridge::start(context_, {}, [](InvokeCall call) {
            // False means that the command is not handled here; the bridge then rejects the call
            // as not found.
            if (call.command != "echo") return false;
            // The handler returns before the answer is ready, so the thread takes the call over
            // and owns it until it resolves.
            std::thread([call = std::move(call)] {
                // An echo call has to carry onEvent: at() throws without it, and an exception that
                // leaves a thread ends the process.
                const auto ch = call.args.at("onEvent").get<ChannelId>();
                for (int i = 0; i < 3; ++i) call.app->send_channel(ch, i);
                call.resolve(call.args);
            }).detach();
            return true;
        });
        ASSERT_TRUE(started) << started.error().display();
        bridge_ = std::move(*started);
        cookie_ = "qh_token=" + bridge_->token();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", bridge_->port());
        c.set_read_timeout(5, 0);
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(bridge_->port()); }
    // The Origin has to name the port this bridge got, so the headers are built anew from it on
    // each use.
    httplib::Headers auth() { return {{"Cookie", cookie_}, {"Origin", origin()}}; }

    AppContext context_;
    std::unique_ptr<lb::LoopbackBridge> bridge_;
    std::string cookie_;
};

TEST_F(Loopback, Rejections) {
    auto c = client();
    const std::string port = std::to_string(bridge_->port());
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string path;
        int status;
        const char* body;
    };
    // All the cases end in 403, so the body is what tells which check refused. The two host cases
    // carry the right cookie, which leaves the host as the reason.
    const Case cases[] = {
        {"no token", {{"Origin", origin()}}, "/", 403, "missing or invalid qh_token"},
        {"wrong token", {{"Cookie", "qh_token=0000"}, {"Origin", origin()}}, "/", 403, "missing or invalid qh_token"},
        {"wrong token in query", {{"Origin", origin()}}, "/?qh_token=1234", 403, "missing or invalid qh_token"},
        {"foreign host", {{"Cookie", cookie_}, {"Host", "evil.test:" + port}}, "/", 403, "Host not allowed"},
        {"rebound host", {{"Cookie", cookie_}, {"Host", "127.0.0.1.evil.test:" + port}}, "/", 403, "Host not allowed"},
        {"foreign origin", {{"Cookie", cookie_}, {"Origin", "http://evil.test"}}, "/", 403, "Origin not allowed"},
        {"no origin", {{"Cookie", cookie_}}, "/__qh/events", 403, "Origin not allowed"},
        {"same-site page", {{"Cookie", cookie_}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
         "/__qh/events", 403, "Origin not allowed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto res = c.Get(k.path, k.headers);
        // The result is empty when no answer came at all, so it has to be tested before it is
        // read.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->body, k.body);
    }
    // With valid headers the request gets as far as the parser, hence 400 and not 403.
    auto bad = c.Post("/__qh/invoke", auth(), "{oops", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "invalid IPC message: not a JSON object");
    // The reverse case: a well-formed call without the cookie is refused before the command
    // matters.
    auto unauth = c.Post("/__qh/invoke", {{"Origin", origin()}}, "{\"call\":1,\"cmd\":\"echo\"}", "application/json");
    ASSERT_TRUE(unauth);
    EXPECT_EQ(unauth->status, 403);
}

TEST_F(Loopback, TokenInQuerySetsTheCookieAndServesThePage) {
    auto c = client();
    // As a browser opens a URL typed in or handed to it.
    auto res = c.Get("/?qh_token=" + bridge_->token(), {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    // From here on a browser can send the cookie, and the token is not needed in later URLs.
    // HttpOnly hides it from scripts, and Strict keeps it off cross-site requests.
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              "qh_token=" + bridge_->token() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(res->body, context_.assets.get("/index.html").value());
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), shell::kContentPolicy);
    // A path that belongs to the page's own routing gets the index page. The client stores no
    // cookies, so auth() adds it by hand.
    auto route = c.Get("/servers", auth());
    ASSERT_TRUE(route);
    EXPECT_EQ(route->body, res->body);
    EXPECT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?qh_token=" + bridge_->token());
}

// A raw connection to the bridge, for heads a client library would never send.
class RawConnection {
public:
    // A failed connect is recorded and leaves fd_ at -1. ASSERT macros cannot be used in a
    // constructor, so callers have to check ok() before they send.
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            close();
        }
    }
    ~RawConnection() { close(); }
    // A copy would close the same descriptor a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool ok() const { return fd_ >= 0; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as failure, and empty text succeeds.
    bool send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
    // What arrives within `wait`, up to the end of a response head (or, `to_end`, until the
    // peer closes).
    std::string receive(std::chrono::milliseconds wait, bool to_end = false) {
        std::string out;
        // The deadline is fixed once, so data that keeps arriving cannot extend the wait.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed by the peer.
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
            // Searches everything received so far, so a blank line split over two reads is still
            // found.
            if (!to_end && out.find("\r\n\r\n") != std::string::npos) return out;
        }
    }
    bool closed_by_peer() const { return closed_; }
    // Can be called again without harm, as the destructor does after a failed connect.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

TEST_F(Loopback, ABodyIsRefusedByItsAnnouncedLengthBeforeItIsRead) {
    // Host, Origin and cookie are all valid, so a refusal can only be due to the header added by
    // each case.
    const std::string head = "POST /__qh/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                             "\r\nOrigin: " + origin() + "\r\nCookie: " + cookie_ + "\r\n";
    // The lengths are 400 MiB, one byte over the limit, and a number too big for 64 bits, which
    // still has to count as too large and not as malformed. "12abc" is no number, hence 400; a
    // chunked body announces no length, hence 411.
    const struct {
        std::string headers;
        const char* status;
    } cases[] = {
        {"Content-Length: 419430400\r\n", "HTTP/1.1 413"},
        {"Content-Length: " + std::to_string(lb::kMaxRequestBody + 1) + "\r\n", "HTTP/1.1 413"},
        {"Content-Length: 99999999999999999999999\r\n", "HTTP/1.1 413"},
        {"Content-Length: 12abc\r\n", "HTTP/1.1 400"},
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 411"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.headers);
        RawConnection conn(bridge_->port());
        ASSERT_TRUE(conn.ok());
        // The head only: the answer comes without the body being sent.
        ASSERT_TRUE(conn.send(head + k.headers + "\r\n"));
        const std::string answer = conn.receive(std::chrono::seconds(3));
        EXPECT_TRUE(answer.starts_with(k.status)) << answer;
    }
    // A body within the limit is still read and answered.
    auto c = client();
    // No handler knows this command, yet the post gets 204: the status only says that the call was
    // taken.
    auto posted = c.Post("/__qh/invoke", auth(), R"({"call":1,"cmd":"get_nothing"})", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 204);
}

TEST_F(Loopback, ConnectionsThatNeverFinishTheirHeadsStallNoOne) {
    // Without the closing blank line the head stays unfinished.
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> idle;
    // All 300 stay open together, so a bridge that tied up a worker from a small pool for each of
    // them would have none left for the client below.
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawConnection>(bridge_->port()));
        ASSERT_TRUE(idle.back()->ok());
        ASSERT_TRUE(idle.back()->send(partial));
    }
    // Answered well before the idle ones' heads run out of time.
    auto c = client();
    c.set_read_timeout(2, 0);
    auto res = c.Get("/", auth());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // And each unfinished head is given up in time.
    const auto limit = lb::kHeadTimeout * 3;
    // The oldest and the newest connection stand for the rest. Reading goes on to the close, so an
    // error answer may come first, but no 200.
    for (auto* conn : {idle.front().get(), idle.back().get()}) {
        EXPECT_EQ(conn->receive(limit, true).find("200 OK"), std::string::npos);
        EXPECT_TRUE(conn->closed_by_peer());
    }
}

// A head sent a byte a second is given up by its deadline, not kept alive by each byte, and
// other clients are answered meanwhile.
TEST_F(Loopback, AHeadSentAByteAtATimeIsClosedByItsDeadline) {
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::string headers = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\nOrigin: " + origin() +
                                "\r\nCookie: " + cookie_ + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string at_once;   // sent first; a whole request in it is answered before the trickle
        std::string trickled;  // then a byte at a time
    };
    const Case cases[] = {
        {"the whole head", "", line + headers},
        {"the headers after the request line", line, headers},
        {"the next head on a kept connection", line + headers + line, headers},
    };
    // Bytes enough for several deadlines; a bridge that lets the trickle through runs out of them.
    const std::size_t most = static_cast<std::size_t>(lb::kHeadTimeout.count()) * 8;
    struct Outcome {
        std::string first;  // the answer to a whole request in `at_once`
        std::size_t sent = 0;
        bool closed = false;
        std::string after;
    };
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed. The vector has its full size before the threads take references into it.
    std::vector<Outcome> outcomes(std::size(cases));
    // Starts at the full count, before any thread runs, so the loop below cannot see zero too
    // early.
    std::atomic<std::size_t> running = std::size(cases);
    std::vector<std::thread> tricklers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        tricklers.emplace_back([&, i] {
            const Case& k = cases[i];
            Outcome& out = outcomes[i];
            RawConnection conn(bridge_->port());
            if (conn.ok() && conn.send(k.at_once)) {
                // The first answer has to be taken off the connection here; otherwise its 200
                // would end up in `after` and fail the last check.
                if (k.at_once.find("\r\n\r\n") != std::string::npos) out.first = conn.receive(std::chrono::seconds(5));
                for (std::size_t b = 0; b < std::min(most, k.trickled.size()); ++b) {
                    const bool sent = conn.send(k.trickled.substr(b, 1));
                    if (sent) out.sent = b + 1;
                    // This is also the pause between bytes: reading to the end returns only after
                    // the full second or when the peer closes.
                    out.after += conn.receive(std::chrono::seconds(1), true);
                    if (!sent || conn.closed_by_peer()) {
                        out.closed = true;
                        break;
                    }
                }
            }
            // Stands outside the conditions, so a thread whose connection failed is counted off
            // too and the loop below can end.
            --running;
        });
    }
    auto c = client();
    int answered = 0;
    // The second condition makes sure of at least one answered request, even if the tricklers are
    // done first.
    while (running > 0 || answered == 0) {
        auto res = c.Get("/", auth());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (auto& t : tricklers) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome& out = outcomes[i];
        if (cases[i].at_once.find("\r\n\r\n") != std::string::npos) {
            EXPECT_TRUE(out.first.starts_with("HTTP/1.1 200")) << out.first;
        }
        EXPECT_TRUE(out.closed);
        // The bridge closed before the last byte went out, so the deadline ended the head and not
        // its completion.
        EXPECT_LT(out.sent, cases[i].trickled.size());
        EXPECT_EQ(out.after.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    }
}

// The event stream opens with "ready"; channel messages come before the call's answer.
TEST_F(Loopback, InvokeAnswersOnTheEventStream) {
    // Guards `events` and `buffer`, which the reader thread fills while the test waits.
    std::mutex m;
    std::vector<json> events;
    std::string buffer;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        auto c = client();
        // This Get blocks for as long as the stream is open, which is why it has a thread of its
        // own.
        c.Get("/__qh/events", auth(), [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            buffer.append(data, n);
            // A blank line ends an event. One chunk may bring several events or only part of one,
            // so what is left over stays in the buffer for the next chunk.
            for (size_t at; (at = buffer.find("\n\n")) != std::string::npos;) {
                std::string event = buffer.substr(0, at);
                buffer.erase(0, at + 2);
                if (event.starts_with("data: ")) events.push_back(json::parse(event.substr(6)));
            }
            // Returning false ends the Get, but this is only reached when data arrives; on a quiet
            // stream it takes the bridge's stop to end it.
            return !stop.load();
        });
    });
    auto wait_for = [&](size_t n) {
        // Gives up after 400 rounds of 10 ms, about four seconds. The lock is let go before each
        // sleep so that the reader can add events.
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(m);
                if (events.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // "ready" shows that the stream is connected, so the call posted next has a listener for its
    // answer.
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(events[0], json({{"kind", "ready"}}));

    auto c = client();
    // In the raw string the escape reaches the bridge as JSON text; the expected value holds the
    // character itself, and the two are equal once parsed.
    auto posted = c.Post("/__qh/invoke", auth(), R"({"call":1,"cmd":"echo","args":{"onEvent":9,"x":"\u2028"}})",
                         "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 204);
    // The echo answers on a thread of its own: let it finish before the second call is posted.
    ASSERT_TRUE(wait_for(5));
    // The sixth event is the rejection; the five before it are "ready", three channel messages and
    // the echo's result.
    c.Post("/__qh/invoke", auth(), R"({"call":2,"cmd":"get_nothing"})", "application/json");
    ASSERT_TRUE(wait_for(6));
    {
        std::lock_guard lock(m);
        const std::vector<json> expected = {
            {{"kind", "ready"}},
            {{"kind", "channel"}, {"channel", 9}, {"message", 0}},
            {{"kind", "channel"}, {"channel", 9}, {"message", 1}},
            {{"kind", "channel"}, {"channel", 9}, {"message", 2}},
            {{"kind", "resolve"}, {"call", 1}, {"value", {{"onEvent", 9}, {"x", "\u2028"}}}},
            {{"kind", "reject"}, {"call", 2}, {"value", "Command get_nothing not found"}},
        };
        // Compares the order as well as the content, so a result that overtook its channel
        // messages would fail.
        EXPECT_EQ(events, expected);
    }
    stop = true;
    // The flag is set first, then the stream is ended, then the thread joined: it uses this test's
    // locals and has to finish before they go.
    bridge_->stop();
    reader.join();
}

}  // namespace
}  // namespace qh
