// The release server fixture itself: the behaviour the download tests rely on, checked with
// plain libcurl so that a fault here is not mistaken for one in the launcher's client.
#include <curl/curl.h>
#include <malloc.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/release_server/release_server.hpp"
#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using qh::testing::Faults;
using qh::testing::ReleaseServer;

namespace {

// Sends libcurl requests to a release server started by the fixture and compares what comes back
// with a 10000-byte file of known content. get() makes one transfer and returns a Got, which keeps
// curl's own result apart from the HTTP status, so a body that breaks off can be checked along
// with the bytes that did arrive. Without a handle each request opens and drops a connection of
// its own; tests about kept connections pass one handle through all their requests. Faults are set
// on the server before the request they are meant for.
struct Got {
    long status = 0;
    std::string body;
    std::string headers;
    CURLcode code = CURLE_OK;
    long new_connections = 0;
};

// The process's mapped address space, from /proc/self/status.
std::uint64_t mapped_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    // Reads the first word of each line and skips the rest, so a value is not taken for the next
    // key. Zero is returned when no VmSize line can be read.
    while (in >> key) {
        std::uint64_t kib = 0;
        if (key == "VmSize:" && in >> kib) return kib;
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// With `reuse`, the request goes out on that handle, whose connection cache keeps connections
// between requests; `new_connections` then says whether this request needed one.
Got get(const ReleaseServer& server, const std::string& path, const std::vector<std::string>& extra = {},
        CURL* reuse = nullptr) {
    Got g;
    // A handle made here is also cleaned up here; one passed in stays the caller's, with its
    // options and connections.
    CURL* c = reuse ? reuse : curl_easy_init();
    const std::string url = server.base_url() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, server.tls().ca.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // Without this curl folds a/../a/file.bin into a/file.bin before sending, and the server would
    // never see the dot segments it has to answer with 404.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which curl_easy_setopt needs
    // because its arguments are variadic. Returning less than s * n would make curl abort the
    // transfer.
    auto sink = +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    // A reused handle still holds pointers into the previous call's result, so both data targets
    // have to be set again before each transfer.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
    if (!reuse) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    g.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
    // Counts the connections opened for this transfer alone: 0 when a kept one served it.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &g.new_connections);
    // curl stores the list's pointer and makes no copy, so the handle has to let go of it before
    // it is freed.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (!reuse) curl_easy_cleanup(c);
    return g;
}

// Gives each test a fresh folder, file and server. The order of the members matters: dir is
// initialised from tmp, so tmp has to be declared first.
class ReleaseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "root" / "a");
        content.resize(10000);
        // The alphabet repeats every 26 bytes, so a body from the wrong offset shows: byte 0 is
        // 'a', while byte 9000 is 'e' (9000 % 26 = 4).
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the server starts.
        std::ofstream(dir / "root" / "a" / "file.bin", std::ios::binary) << content;
        server = std::make_unique<ReleaseServer>(ReleaseServer::Options{dir / "root", dir / "tls"});
    }
    void TearDown() override {
        server.reset();
    }
    std::string etag() const { return qh::testing::release_server_etag(dir / "root" / "a" / "file.bin"); }
    qh::testing::TempDir tmp;
    fs::path dir = tmp.path();
    std::string content;
    std::unique_ptr<ReleaseServer> server;
};

TEST_F(ReleaseServerTest, ServesRangesByEntityTag) {
    auto full = get(*server, "a/file.bin");
    ASSERT_EQ(full.code, CURLE_OK) << curl_easy_strerror(full.code);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, content);
    EXPECT_NE(full.headers.find("ETag: " + etag()), std::string::npos) << full.headers;

    // The tag matches, so the range holds: 10000 - 9000 leaves the last 1000 bytes, numbered 9000
    // to 9999.
    auto part = get(*server, "a/file.bin", {"Range: bytes=9000-", "If-Range: " + etag()});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, content.substr(9000));
    EXPECT_NE(part.headers.find("Content-Range: bytes 9000-9999/10000"), std::string::npos);

    // A tag that does not match cancels the range, and the whole file comes with 200; a client
    // must not append this to an old partial file.
    auto stale = get(*server, "a/file.bin", {"Range: bytes=9000-", "If-Range: \"other\""});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, content);

    // The last byte is number 9999, so a range from 10000 starts just past the end.
    auto beyond = get(*server, "a/file.bin", {"Range: bytes=10000-", "If-Range: " + etag()});
    EXPECT_EQ(beyond.status, 416);

    auto cond = get(*server, "a/file.bin", {"If-None-Match: " + etag()});
    EXPECT_EQ(cond.status, 304);

    EXPECT_EQ(get(*server, "a/../a/file.bin").status, 404);
    EXPECT_EQ(get(*server, "a/%2e%2e/a/file.bin").status, 404);
    EXPECT_EQ(get(*server, "missing").status, 404);
    // The log is in order of arrival: entry 0 is the full download, entry 1 the range request with
    // its 1000 bytes.
    const auto reqs = server->requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].range, "bytes=9000-");
    EXPECT_EQ(reqs[1].if_range, etag());
    EXPECT_EQ(reqs[1].body_bytes, 1000u);
}

TEST_F(ReleaseServerTest, FaultsOnDemand) {
    server->set_faults(Faults{.times = 1, .cut_after = 4000});
    auto cut = get(*server, "a/file.bin");
    EXPECT_NE(cut.code, CURLE_OK);
    // The bytes received before the break are still handed over, as a client that resumes needs
    // them.
    EXPECT_EQ(cut.body, content.substr(0, 4000));
    EXPECT_EQ(get(*server, "a/file.bin").body, content);  // the fault was for one request

    server->set_faults(Faults{.no_etag = true, .chunked = true});
    auto chunked = get(*server, "a/file.bin");
    EXPECT_EQ(chunked.body, content);
    EXPECT_EQ(chunked.headers.find("ETag"), std::string::npos);
    EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);

    server->set_faults(Faults{.answer_416 = true});
    // Byte 10 lies well inside the file, so the 416 can only come from the fault.
    EXPECT_EQ(get(*server, "a/file.bin", {"Range: bytes=10-"}).status, 416);

    server->set_faults(Faults{.wrong_bytes = true});
    auto wrong = get(*server, "a/file.bin");
    // The length is right, so only a comparison of the content can notice this fault.
    EXPECT_EQ(wrong.body.size(), content.size());
    EXPECT_NE(wrong.body, content);
}

// One connection carries request after request, whatever each answer was, until the client
// asks for close or a body is cut off.
TEST_F(ReleaseServerTest, KeepsConnectionsAlive) {
    CURL* c = curl_easy_init();
    struct Step {
        std::string what;
        std::vector<std::string> headers;
        long status;
        long new_connections;
        const char* connection_header;
    };
    // The order matters: each expected connection count follows from the step before. The close in
    // the sixth step is why the seventh needs a new connection.
    const std::vector<Step> steps = {
        {"first request opens the connection", {}, 200, 1, "Connection: keep-alive"},
        {"second one reuses it", {}, 200, 0, "Connection: keep-alive"},
        {"an error status keeps it", {}, 404, 0, "Connection: keep-alive"},
        {"a range answer keeps it", {"Range: bytes=10-"}, 206, 0, "Connection: keep-alive"},
        {"a 304 keeps it", {"If-None-Match: " + etag()}, 304, 0, "Connection: keep-alive"},
        {"the client asks for close", {"Connection: close"}, 200, 0, "Connection: close"},
        {"so the next one needs a new connection", {}, 200, 1, "Connection: keep-alive"},
    };
    for (const auto& step : steps) {
        const auto got = get(*server, step.status == 404 ? "missing" : "a/file.bin", step.headers, c);
        ASSERT_EQ(got.code, CURLE_OK) << step.what << ": " << curl_easy_strerror(got.code);
        EXPECT_EQ(got.status, step.status) << step.what;
        EXPECT_EQ(got.new_connections, step.new_connections) << step.what;
        EXPECT_NE(got.headers.find(step.connection_header), std::string::npos) << step.what << "\n" << got.headers;
        // The 206 holds the file from byte 10 on and the 304 has no body, so only a 200 is
        // compared with the whole file.
        if (step.status == 200) {
            EXPECT_EQ(got.body, content) << step.what;
        }
    }

    server->set_faults(Faults{.times = 1, .cut_after = 4000});
    EXPECT_NE(get(*server, "a/file.bin", {}, c).code, CURLE_OK);
    const auto after_cut = get(*server, "a/file.bin", {}, c);
    EXPECT_EQ(after_cut.status, 200);
    EXPECT_EQ(after_cut.new_connections, 1) << "a cut-off body ends its connection";
    EXPECT_EQ(after_cut.body, content);
    curl_easy_cleanup(c);
}

// A connection that has ended gives its thread back: each unjoined thread would keep its
// stack mapped until the server stopped, and a long run ran out of mappings.
TEST_F(ReleaseServerTest, EndedConnectionsKeepNoThread) {
    pthread_attr_t attr;
    // Asks for the stack size that threads get when they are created without attributes; the limit
    // below is built on it.
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ASSERT_GT(stack, 0u);
    // A new thread may get a malloc arena of its own, 64 MiB of address space that says
    // nothing about stacks: with one arena only the stacks can make the address space grow.
    ASSERT_EQ(mallopt(M_ARENA_MAX, 1), 1);
    constexpr int kConnections = 32;
    // A first request lets one-time allocations happen before the starting size is taken.
    ASSERT_EQ(get(*server, "a/file.bin").status, 200);
    const std::uint64_t before = mapped_kib();
    for (int i = 0; i < kConnections; ++i) {
        const auto got = get(*server, "a/file.bin");  // a connection of its own each time
        ASSERT_EQ(got.status, 200) << i;
        ASSERT_EQ(got.new_connections, 1) << i;
    }
    const std::uint64_t grown = mapped_kib() - before;
    // With 8 MiB stacks, 32 kept ones would add 32 * 8192 = 262144 KiB; the limit is half of that,
    // 131072 KiB, which leaves room for unrelated growth.
    EXPECT_LT(grown, kConnections * (stack / 1024) / 2) << "address space grew by " << grown << " KiB over "
                                                        << kConnections << " connections";
}

TEST_F(ReleaseServerTest, DelaysEachRequest) {
    // The fixture's server is stopped first, since the new one uses the same root and TLS folders.
    server.reset();
    ReleaseServer::Options options{dir / "root", dir / "tls"};
    options.request_delay = std::chrono::milliseconds(150);
    server = std::make_unique<ReleaseServer>(options);
    CURL* c = curl_easy_init();
    for (int i = 0; i < 2; ++i) {  // on a new connection and on a kept one
        const auto started = std::chrono::steady_clock::now();
        const auto got = get(*server, "a/file.bin", {}, c);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got.body, content);
        EXPECT_EQ(got.new_connections, i == 0 ? 1 : 0);
        EXPECT_GE(took, std::chrono::milliseconds(150)) << "request " << i;
    }
    curl_easy_cleanup(c);
}

}  // namespace
