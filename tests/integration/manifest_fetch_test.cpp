// The manifest fetch against the HTTPS release server, with the test authority trusted
// through SSL_CERT_FILE.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/release_server/release_server.hpp"
#include "release/manifest_cache.hpp"
#include "support/content_coding.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

using qh::testing::Faults;
using qh::testing::ReleaseServer;

// Tests how fetch_manifest_from chooses between the network, the cache and an error, and how it
// keeps the cached manifest and its tag file in step. The fixture serves one generated manifest;
// between calls to fetch() a test alters the served file, the two cache files or the server's
// faults, then compares the result with those files and with the last request the server recorded.
// Most cases fetch once first, so that there is a cache to revalidate, keep or replace. Padding is
// appended after the JSON's closing brace, so spaces enlarge a body without changing its meaning.
std::string manifest_text(const std::string& version, const std::string& padding = "") {
    return R"({"schema_version":1,"product":{"id":"quillhaven","name":"Quillhaven"},)"
           R"("generated_at":"2025-01-02T12:00:00Z","versions":[{"version":")" +
           version + R"(","channel":"qa","released_at":"2025-01-02T10:00:00Z","platforms":{"windows-x86_64":)"
           R"({"file":"builds/game.zip","size_bytes":1,"sha256":")" +
           std::string(64, 'a') + R"(","client_exe":"q.exe"}}}]})" + padding;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks fs::exists instead.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// fetch. Existing content is replaced.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class ManifestFetch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "release");
        fs::create_directories(dir / "data" / "cache");
        paths.root = dir / "data";
        put(served(), manifest_text("1.0.0"));
        server = std::make_unique<ReleaseServer>(ReleaseServer::Options{dir / "release", dir / "tls"});
        ::setenv("SSL_CERT_FILE", server->tls().ca.c_str(), 1);
        http = *HttpClient::build();
        base = server->base_url();
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        server.reset();
    }
    fs::path served() const { return dir / "release" / "manifest.json"; }
    fs::path cache() const { return cached_manifest_path(paths.root); }
    fs::path tag() const { return manifest_etag_path(paths.root); }
    // Reads base at each call, so a test redirects its next fetch by assigning to it.
    Result<ManifestFetchResult> fetch(bool force = false) { return fetch_manifest_from(paths, *http, base, force); }
    // Needs a running server that has recorded at least one request, since back() on an empty list
    // is undefined.
    std::optional<std::string> last_if_none_match() const { return server->requests().back().if_none_match; }

    qh::testing::TempDir tmp;
    fs::path dir = tmp.path();
    AppPaths paths;
    std::unique_ptr<ReleaseServer> server;
    std::shared_ptr<HttpClient> http;
    std::string base;
};

TEST_F(ManifestFetch, FreshFetchFillsTheCache) {
    auto r = fetch();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->source.cached);
    EXPECT_EQ(r->manifest.versions.at(0).version, "1.0.0");
    EXPECT_EQ(slurp(cache()), slurp(served()));  // byte for byte
    // The tag file holds the ETag exactly as sent, with no newline added.
    EXPECT_EQ(slurp(tag()), qh::testing::release_server_etag(served()));
    EXPECT_EQ(to_json(*r)["source"], "fresh");
    EXPECT_EQ(server->requests().back().path, "/manifest.json");
    EXPECT_EQ(last_if_none_match(), std::nullopt);
}

TEST_F(ManifestFetch, TheBaseUrlsQueryGoesWithTheManifestRequest) {
    // The manifest's name has to go into the path, ahead of the query; appending it to the whole
    // string would make it part of the page parameter.
    base = server->base_url() + "?access_token=T&signature=S&page=2";
    auto r = fetch();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(server->requests().back().path, "/manifest.json");
    EXPECT_EQ(server->requests().back().query, "access_token=T&signature=S&page=2");
}

TEST_F(ManifestFetch, NotModifiedAnswersTheCacheWithItsAge) {
    ASSERT_TRUE(fetch());
    // Backdating the file gives an age of at least 100 seconds without waiting; the upper bound of
    // 200 leaves room for a slow machine.
    const auto written = fs::last_write_time(cache()) - std::chrono::seconds(100);
    fs::last_write_time(cache(), written);
    const auto tag_time = fs::last_write_time(tag());

    auto r = fetch();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(server->requests().back().status, 304);
    EXPECT_EQ(last_if_none_match(), qh::testing::release_server_etag(served()));
    ASSERT_TRUE(r->source.cached);
    EXPECT_GE(r->source.age_seconds, 100u);
    EXPECT_LT(r->source.age_seconds, 200u);
    // A 304 touches neither file, so the age counts from the last download and not from the last
    // check.
    EXPECT_EQ(fs::last_write_time(cache()), written);
    EXPECT_EQ(fs::last_write_time(tag()), tag_time);
    auto j = to_json(*r);
    EXPECT_EQ(j["source"].size(), 1u);
    EXPECT_TRUE(j["source"]["cached"]["age_seconds"].is_number_unsigned());
    EXPECT_FALSE(j.contains("age_seconds"));

    // A cache file dated in the future is 0 seconds old.
    fs::last_write_time(cache(), fs::file_time_type::clock::now() + std::chrono::hours(1));
    // The plain difference would be about -3600 seconds, which must become 0 and not wrap round in
    // an unsigned age.
    r = fetch();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source.age_seconds, 0u);
}

TEST_F(ManifestFetch, NotModifiedWithoutReadableCacheIsAnIoError) {
    ASSERT_TRUE(fetch());
    fs::remove(cache());
    // A directory in the file's place is unreadable even to root, which a change of permissions
    // would not ensure.
    fs::create_directory(cache());  // exists, so the request is conditional, but cannot be read
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(server->requests().back().status, 304);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST_F(ManifestFetch, WhenTheRequestIsConditional) {
    ASSERT_TRUE(fetch());
    const std::string etag = slurp(tag());

    ASSERT_TRUE(fetch(true));  // forced: unconditional, and the 200 replaces the cache
    EXPECT_EQ(last_if_none_match(), std::nullopt);
    EXPECT_EQ(server->requests().back().status, 200);

    // White space around the stored tag is trimmed before it goes into the header.
    put(tag(), "  " + etag + "\r\n");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(last_if_none_match(), etag);

    // Each of these trims to nothing, the last being the ideographic space U+3000 in UTF-8, and
    // the request then carries no tag. The 200 that follows stores the real tag again, so every
    // pass writes its own blank.
    for (std::string blank : {"", " \n\t", "\xe3\x80\x80"}) {
        put(tag(), blank);
        ASSERT_TRUE(fetch());
        EXPECT_EQ(last_if_none_match(), std::nullopt) << blank;
    }

    // A tag that would need control characters in the header is not sent: the request is
    // refused and the cache answers.
    put(tag(), "\"a\"\r\nX-Injected: 1");
    // A refused request never reaches the server, so only the unchanged count shows it; the last
    // recorded request belongs to an earlier fetch.
    const auto before = server->requests().size();
    auto refused = fetch();
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_TRUE(refused->source.cached);
    EXPECT_EQ(server->requests().size(), before);

    put(tag(), etag);
    fs::remove(cache());
    ASSERT_TRUE(fetch());  // a tag without its manifest is not used
    EXPECT_EQ(last_if_none_match(), std::nullopt);
}

TEST_F(ManifestFetch, AnswerWithoutUsableTagDeletesTheTagFile) {
    ASSERT_TRUE(fetch());
    ASSERT_TRUE(fs::exists(tag()));
    server->set_faults(Faults{.no_etag = true});
    // Forced, because a 304 would bring no new body. A tag left over from an older body could
    // later get that tag confirmed for the wrong manifest.
    ASSERT_TRUE(fetch(true));
    EXPECT_FALSE(fs::exists(tag()));

    server->set_faults(Faults{.etag = std::string("\"caf\xc3\xa9\"")});
    // The step above deleted the file, so one is put back; otherwise its absence below would prove
    // nothing.
    put(tag(), "\"old\"");
    ASSERT_TRUE(fetch(true));
    EXPECT_FALSE(fs::exists(tag()));

    // A weak tag with a tab inside is usable and is stored unchanged, unlike the non-ASCII one
    // before it.
    server->set_faults(Faults{.etag = std::string("W/\"a\tb\"")});
    ASSERT_TRUE(fetch(true));
    EXPECT_EQ(slurp(tag()), "W/\"a\tb\"");
}

TEST_F(ManifestFetch, UnreachableServerFallsBackToTheCache) {
    ASSERT_TRUE(fetch());  // the server is up and serving before it is stopped
    fs::remove(cache());
    fs::remove(tag());
    server.reset();  // nothing listens on the port any more
    auto none = fetch();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::OfflineNoCache);
    EXPECT_FALSE(fs::exists(cache()));

    // Version 0.9.0 was never served, so seeing it proves that the cache answered. No tag file is
    // needed for that.
    put(cache(), manifest_text("0.9.0"));
    auto r = fetch(true);  // forced or not, the cache answers
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->source.cached);
    EXPECT_EQ(r->manifest.versions.at(0).version, "0.9.0");

    put(cache(), "{}");  // a cache that no longer validates is the answer's error
    auto bad = fetch();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

TEST_F(ManifestFetch, ErrorStatusesFailEvenWithACache) {
    ASSERT_TRUE(fetch());
    const std::string cached = slurp(cache());
    // A server that answers with an error is not an unreachable one: the cache is there but does
    // not stand in for it.
    fs::remove(served());
    auto missing = fetch(true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Http);
    EXPECT_NE(missing.error().text().find("404"), std::string::npos) << missing.error().text();

    // The file is restored so that the 500 comes from the fault alone and not from a missing
    // manifest.
    put(served(), manifest_text("2.0.0"));
    server->set_faults(Faults{.status_500 = true});
    auto broken = fetch();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::Http);
    EXPECT_NE(broken.error().text().find("500"), std::string::npos) << broken.error().text();
    EXPECT_EQ(slurp(cache()), cached);
}

TEST_F(ManifestFetch, InvalidFreshBodyKeepsThePreviousCache) {
    ASSERT_TRUE(fetch());
    const std::string cached = slurp(cache());
    const std::string etag = slurp(tag());

    struct Case {
        std::string body;
        ErrorKind kind;
    };
    // In turn: well-formed JSON with a bad version, JSON without required keys, and a valid
    // manifest made too long by trailing spaces. Each must be rejected before either cache file is
    // replaced.
    const Case cases[] = {
        {manifest_text("not-semver"), ErrorKind::InvalidManifest},
        {"{\"schema_version\":1}", ErrorKind::Json},
        {manifest_text("3.0.0", std::string(kMaxManifestBytes, ' ')), ErrorKind::InvalidManifest},
    };
    for (const auto& c : cases) {
        put(served(), c.body);
        auto r = fetch(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
        EXPECT_EQ(slurp(cache()), cached);
        EXPECT_EQ(slurp(tag()), etag);
    }
    put(served(), manifest_text("3.0.0", std::string(kMaxManifestBytes, ' ')));
    EXPECT_EQ(fetch(true).error().text(),
              fmt::format("manifest too large: {} bytes > 1048576 max", fs::file_size(served())));
    // The next fetch revalidates against the old tag (and is refused the same way).
    EXPECT_FALSE(fetch());
    EXPECT_EQ(last_if_none_match(), etag);
}

// A host that serves its pre-compressed manifest, asked for a coding or not: the body is
// decoded, the cache holds the manifest itself, and the size limit counts decoded bytes.
TEST_F(ManifestFetch, EncodedBodiesAreDecodedAndCappedWhenDecoded) {
    const std::string plain = manifest_text("2.0.0");
    const std::string huge = manifest_text("3.0.0", std::string(kMaxManifestBytes, ' '));
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        put(served(), qh::testing::encode_content(coding, plain));
        server->set_faults(Faults{.content_encoding = std::string(coding)});
        auto r = fetch(true);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->manifest.versions.at(0).version, "2.0.0");
        EXPECT_EQ(slurp(cache()), plain);
        const auto asked = server->requests().back().accept_encoding.value_or("");
        EXPECT_NE(asked.find(coding), std::string::npos) << asked;

        put(served(), qh::testing::encode_content(coding, huge));
        // The encoded file is below the limit, so only a count of decoded bytes can refuse it.
        ASSERT_LT(fs::file_size(served()), kMaxManifestBytes);
        auto big = fetch(true);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().text(), fmt::format("manifest too large: {} bytes > 1048576 max", huge.size()));
        // Still the manifest stored by the first half of this pass.
        EXPECT_EQ(slurp(cache()), plain);
    }
}

TEST_F(ManifestFetch, CutBodyIsAnHttpError) {
    ASSERT_TRUE(fetch());
    server->set_faults(Faults{.cut_after = 20});
    // A broken transfer is neither reported as a JSON error nor answered from the cache filled
    // above.
    auto r = fetch(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

TEST_F(ManifestFetch, BadBaseUrls) {
    // An empty base means that no URL is configured, which has its own error kind, apart from text
    // that does not parse as a URL.
    base = "";
    EXPECT_EQ(fetch().error().kind(), ErrorKind::NoManifestUrl);
    base = "not a url";
    EXPECT_EQ(fetch().error().kind(), ErrorKind::Url);
}

// Concurrent fetches from two servers that answer different manifests with different tags:
// the cache always holds one answer's body together with that same answer's tag.
TEST_F(ManifestFetch, ConcurrentFetchesLeaveAMatchingPair) {
    fs::create_directories(dir / "release-b");
    // The versions are equally long, so the three spaces also make the two bodies differ in
    // length.
    put(dir / "release-b" / "manifest.json", manifest_text("2.0.0", "   "));
    ReleaseServer other(ReleaseServer::Options{dir / "release-b", dir / "tls"});
    server->set_faults(Faults{.etag = std::string("\"tag-a\"")});
    other.set_faults(Faults{.etag = std::string("\"tag-b\"")});
    const std::string body_a = slurp(served()), body_b = slurp(dir / "release-b" / "manifest.json");
    const std::string base_a = server->base_url(), base_b = other.base_url();
    // Fills both files after the faults are set, so a matching pair exists even if the server
    // drops every later fetch.
    ASSERT_TRUE(fetch());
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Threads alternate between the servers: with t = 0 the order is b, a, b and with
                // t = 1 it is a, b, a. A round makes twelve fetches, six to each.
                for (int i = 0; i < 3; ++i) {
                    // A fetch the loaded server drops changes nothing; only the pair matters.
                    (void)fetch_manifest_from(paths, *http, (t + i) % 2 ? base_a : base_b, true);
                }
            });
        // All writers have finished before the two files are read, so a mismatch cannot come from
        // reading between two writes.
        for (auto& t : threads) t.join();
        const std::string body = slurp(cache()), etag = slurp(tag());
        if (body == body_a) EXPECT_EQ(etag, "\"tag-a\"") << round;
        else if (body == body_b) EXPECT_EQ(etag, "\"tag-b\"") << round;
        else ADD_FAILURE() << "cache holds neither answer: " << body;
    }
}

TEST(ReadTrimmedText, TrimsUnicodeWhiteSpaceAndRefusesBadText) {
    const qh::testing::TempDir tmp;
    const fs::path p = tmp / "text";
    // The no-break space in front and the newline behind are trimmed; the space inside the quotes
    // stays.
    put(p, "\xc2\xa0 \"x y\"\n");
    EXPECT_EQ(read_trimmed_text(p), "\"x y\"");
    // The byte 0xff cannot occur in UTF-8, and it makes the whole text unusable. The caller gets
    // the same nullopt as for a missing file.
    put(p, "\"x\xff\"");
    EXPECT_EQ(read_trimmed_text(p), std::nullopt);
    fs::remove(p);
    EXPECT_EQ(read_trimmed_text(p), std::nullopt);
}

}  // namespace
}  // namespace qh
