// The four release commands through the dispatcher, against the HTTPS release server.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file_caps.hpp"
#include "fixtures/release_server/release_server.hpp"
#include "net/http.hpp"
#include "install/record.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "unit/command/fake_app.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

using qh::testing::FakeApp;
using qh::testing::invoke;
using qh::testing::ReleaseServer;

// Runs the manifest and listing commands through a FakeApp, with an HTTPS server publishing a
// small manifest from a temporary directory. SetUp puts the data paths, an HTTP client and the
// table of running games into the app's state, which is where the commands meet the test. A test
// must store the server's URL through set_manifest_url before a command can fetch. The first test
// then moves from an empty cache through a fresh answer and a revalidated one to offline use; the
// second covers a missing argument and an HTTP failure.
class ManifestCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "release");
        // The versions stand in neither ascending nor descending order, so a listing that merely
        // kept the file's order would fail the checks on list_available.
        std::ofstream(dir / "release" / "manifest.json") << R"({"schema_version":1,
          "product":{"id":"quillhaven","name":"Quillhaven"},"generated_at":"2025-01-02T12:00:00Z",
          "versions":[
            {"version":"1.0.0","channel":"stable","released_at":"2025-01-01T00:00:00Z",
             "platforms":{"windows-x86_64":{"package_manifest":"p/1.0.0.json","client_exe":"q.exe"}}},
            {"version":"1.2.0-rc.1","channel":"qa","released_at":"2025-03-01T00:00:00Z","yanked":true,
             "platforms":{"windows-x86_64":{"package_manifest":"p/1.2.0.json","client_exe":"q.exe"}}},
            {"version":"1.1.0","channel":"nightly","released_at":"2025-02-01T00:00:00Z",
             "platforms":{"windows-x86_64":{"package_manifest":"p/1.1.0.json","client_exe":"q.exe"}}}]})";
        server = std::make_unique<ReleaseServer>(ReleaseServer::Options{dir / "release", dir / "tls"});
        ::setenv("SSL_CERT_FILE", server->tls().ca.c_str(), 1);
        app = std::make_shared<FakeApp>();
        app->state().manage(std::make_shared<AppPaths>(AppPaths{dir / "data"}));
        // SSL_CERT_FILE is set before this, so the test authority is in place whether the client
        // reads it while being built or later.
        app->state().manage(*HttpClient::build());
        running = std::make_shared<RunningGames>();
        // The fixture keeps a share of this object so that a test can mark a game as running
        // without starting one.
        app->state().manage(running);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        server.reset();
    }
    qh::testing::TempDir tmp;
    // Initialised from tmp, which must therefore stay declared above it.
    fs::path dir = tmp.path();
    std::unique_ptr<ReleaseServer> server;
    std::shared_ptr<FakeApp> app;
    std::shared_ptr<RunningGames> running;
};

TEST_F(ManifestCommands, FetchListThenAnswerFromTheCacheWhenOffline) {
    // Nothing configured yet.
    auto cached = invoke(app, "get_cached_manifest");
    // An empty cache is an ordinary answer, null, and not a rejection.
    EXPECT_TRUE(cached.resolved);
    EXPECT_TRUE(cached.value.is_null());

    ASSERT_TRUE(invoke(app, "set_manifest_url", {{"url", server->base_url()}}).resolved);
    auto fetched = invoke(app, "fetch_manifest", {{"force", false}});
    ASSERT_TRUE(fetched.resolved) << fetched.value.dump();
    EXPECT_EQ(fetched.value["source"], "fresh");
    EXPECT_EQ(fetched.value["manifest"]["versions"].size(), 3u);
    EXPECT_TRUE(fetched.value["manifest"]["launcher"].is_null());

    // An install of 1.1.0, running.
    InstallRecord rec;
    rec.version = "1.1.0";
    rec.platform = "windows-x86_64";
    rec.sha256 = "packaged:0";
    rec.installed_at = *parse_rfc3339("2025-02-02T00:00:00Z");
    rec.source_url = server->base_url() + "p/1.1.0.json";
    rec.client_exe = "q.exe";
    fs::create_directories(version_dir(dir / "data", rec.version));
    ASSERT_TRUE(write_atomic(install_record_path(dir / "data", rec.version), write_install_record(rec), kInstallRecordCap));
    running->games["1.1.0"] = RunningGame{"1.1.0", 7};

    auto available = invoke(app, "list_available");
    ASSERT_TRUE(available.resolved) << available.value.dump();
    ASSERT_EQ(available.value.size(), 3u);
    // Newest first: 1.2.0-rc.1, 1.1.0, 1.0.0. The yanked version stays in the list and carries its
    // flag.
    EXPECT_EQ(available.value[0]["version"], "1.2.0-rc.1");
    EXPECT_EQ(available.value[0]["yanked"], true);
    EXPECT_EQ(available.value[1]["version"], "1.1.0");
    EXPECT_EQ(available.value[1]["installed"], true);
    EXPECT_EQ(available.value[2]["version"], "1.0.0");
    EXPECT_EQ(available.value[2]["installed"], false);
    EXPECT_EQ(server->requests().back().status, 304);  // the listing revalidated the cache

    auto installed = invoke(app, "list_installed");
    ASSERT_TRUE(installed.resolved);
    ASSERT_EQ(installed.value.size(), 1u);
    EXPECT_EQ(installed.value[0]["running"], true);

    server.reset();
    // Even a forced fetch falls back to the cache once nothing listens. The source then changes
    // from the string "fresh" to an object holding the age.
    auto offline = invoke(app, "fetch_manifest", {{"force", true}});
    ASSERT_TRUE(offline.resolved) << offline.value.dump();
    EXPECT_TRUE(offline.value["source"]["cached"]["age_seconds"].is_number());
    EXPECT_TRUE(invoke(app, "list_available").resolved);
    auto from_cache = invoke(app, "get_cached_manifest");
    ASSERT_TRUE(from_cache.resolved);
    EXPECT_EQ(from_cache.value, offline.value["manifest"]);
}

TEST_F(ManifestCommands, ErrorsAndRejections) {
    // No URL is set yet, so this also shows that arguments are checked first. The rejection is a
    // plain string, whereas the failed command below rejects with an object that has a kind.
    auto missing = invoke(app, "fetch_manifest");
    ASSERT_FALSE(missing.resolved);
    EXPECT_EQ(missing.value, "invalid args `force` for command `fetch_manifest`: command fetch_manifest missing required key force");

    ASSERT_TRUE(invoke(app, "set_manifest_url", {{"url", server->base_url()}}).resolved);
    // With the file gone the server has no manifest to give, and this test has fetched none
    // before, so the listing must fail.
    std::filesystem::remove(dir / "release" / "manifest.json");
    auto not_found = invoke(app, "list_available");
    ASSERT_FALSE(not_found.resolved);
    EXPECT_EQ(not_found.value["kind"], "http");
}

}  // namespace
}  // namespace qh
