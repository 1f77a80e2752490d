// Releases served by Debian's nginx, as a tester's host would serve them, with and without
// HTTP/2: the manifest's revalidation and offline use, archives resumed after the server went
// away mid-download, a packaged install, and a host that serves only pre-compressed manifests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/app_config.hpp"
#include "data/data_size.hpp"
#include "data/paths.hpp"
#include "install/install_version.hpp"
#include "integration/package_fixture.hpp"
#include "net/download_rules.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"
#include "nginx/nginx_server.hpp"
#include "release/manifest_cache.hpp"
#include "support/content_coding.hpp"
#include "support/bind_mount.hpp"
#include "support/event_log.hpp"
#include "support/test_dir.hpp"
#include "support/wait_until.hpp"
#include "unit/archive/zip_builder.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::bytes_of;
using qh::testing::EventLog;
using qh::testing::NginxHit;
using qh::testing::NginxServer;
using qh::testing::read_file;
using qh::testing::sha_of;
using qh::testing::write_file;
using Json = nlohmann::ordered_json;

struct Setting {
    bool http2;
    bool gzip_only;
    // nginx's keepalive_requests: 0 for its default (1000), as release hosts run it.
    unsigned keepalive_requests = 1'000'000;
};

std::string setting_name(const ::testing::TestParamInfo<Setting>& info) {
    std::string name = std::string(info.param.http2 ? "Http2" : "Http11") + (info.param.gzip_only ? "GzipOnly" : "");
    if (info.param.keepalive_requests == 0) name += "GoawayDefault";
    else if (info.param.keepalive_requests < 1'000'000) name += fmt::format("GoawayEvery{}", info.param.keepalive_requests);
    return name;
}

class NginxTest : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        root = dir.path() / "data";
        qh::testing::make_data_root(root);
        fs::create_directories(release());
        start_nginx(0);
    }
    void TearDown() override {
        nginx.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void start_nginx(std::uint64_t limit_rate) {
        nginx.reset();
        nginx = std::make_unique<NginxServer>(NginxServer::Options{.root = release(),
                                                                   .dir = dir.path() / "nginx",
                                                                   .http2 = GetParam().http2,
                                                                   .gzip_static_always = GetParam().gzip_only,
                                                                   .limit_rate = limit_rate,
                                                                   .keepalive_requests = GetParam().keepalive_requests,
                                                                   .slow_paths = slow_paths,
                                                                   .stalled_paths = stalled_paths});
        ::setenv("SSL_CERT_FILE", nginx->tls().ca.c_str(), 1);
        http = *HttpClient::build();
        AppConfig cfg = default_app_config();
        cfg.manifest_base_url = nginx->base_url();
        ASSERT_TRUE(save_app_config(root, cfg));
    }

    fs::path release() const { return dir.path() / "release"; }

    // A manifest file on the host: on a gzip-only host only its pre-compressed form.
    void publish_text(const std::string& rel, const std::string& text) {
        if (GetParam().gzip_only) {
            write_file(release() / (rel + ".gz"), qh::testing::encode_content("gzip", text));
        } else {
            write_file(release() / rel, text);
        }
    }

    static Json version_entry(const std::string& version, const Json& platform) {
        return {{"version", version},
                {"channel", "qa"},
                {"released_at", "2026-01-01T00:00:00Z"},
                {"platforms", {{"windows-x86_64", platform}}}};
    }
    static std::string manifest_of(const Json& versions) {
        Json m = {{"schema_version", 1},
                  {"product", {{"id", "quillhaven"}, {"name", "Quillhaven"}}},
                  {"generated_at", "2026-01-01T00:00:00Z"},
                  {"versions", versions}};
        return m.dump();
    }

    // A zip of one stored file of `size` bytes, and the manifest naming it.
    std::string publish_archive(std::size_t size) {
        archive_payload = bytes_of(size, 7);
        fs::create_directories(release() / "1.0.0");
        qh::testing::write_zip(release() / "1.0.0/game.zip", {{.name = "game.exe", .data = archive_payload, .deflate = false}});
        const std::string bytes = read_file(release() / "1.0.0/game.zip");
        const std::string m = manifest_of(Json::array({version_entry(
            "1.0.0", {{"file", "1.0.0/game.zip"}, {"size_bytes", bytes.size()}, {"sha256", sha_of(bytes)}, {"client_exe", "game.exe"}})}));
        write_file(root / "cache/manifest.json", m);
        return bytes;
    }

    Status install(EventLog& ev, const std::string& version) {
        return install_version(root, *http, cancels, data_size, version, ev.sink());
    }

    // This process holds an open TCP connection to nginx (the kernel's table of them).
    bool connected_to_nginx() const {
        std::ifstream in("/proc/self/net/tcp");
        const std::string port = fmt::format(":{:04X}", nginx->port());
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            if (remote.ends_with(port) && state == "01") return true;
        }
        return false;
    }

    std::vector<NginxHit> hits_under(const std::string& prefix) const {
        std::vector<NginxHit> out;
        for (auto& h : nginx->hits())
            if (h.path.starts_with(prefix)) out.push_back(h);
        return out;
    }

    // The archive install is stopped by nginx going away once `stop_at` bytes are in; the
    // next install resumes from what was kept and fetches only the rest.
    void archive_resumes_after_the_server_stops(std::size_t size, std::uint64_t rate, std::uint64_t stop_at) {
        const std::string bytes = publish_archive(size);
        start_nginx(rate);
        EventLog first;
        std::promise<void> far_enough;
        bool told = false;
        first.on_event = [&](const Json& e) {
            if (!told && e["type"] == "downloading" && e["downloaded"].get<std::uint64_t>() >= stop_at) {
                told = true;
                far_enough.set_value();
            }
        };
        auto running = std::async(std::launch::async, [&] { return install(first, "1.0.0"); });
        ASSERT_EQ(far_enough.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        nginx->stop();
        auto cut = running.get();
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), ErrorKind::Http) << cut.error().display();

        // What stays is the archive's own bytes: its whole prefix and, for a download in pieces,
        // the ranges its pieces wrote past it, which the record beside it names.
        const fs::path part = root / "downloads" / fmt::format("1.0.0-{}.archive.part", sha_of(bytes).substr(0, 16));
        const std::uint64_t kept = resumable_length(part);
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, bytes.size());
        const std::string on_disk = read_file(part);
        const auto pieces = download_detail::read_kept_pieces(part);
        const std::uint64_t prefix = pieces ? pieces->prefix : kept;
        EXPECT_TRUE(on_disk.compare(0, prefix, bytes, 0, prefix) == 0) << "the prefix is not the archive's";
        std::uint64_t in_ranges = 0;
        if (pieces) {
            for (const auto& range : pieces->ranges) {
                EXPECT_TRUE(on_disk.compare(range.first, range.length, bytes, range.first, range.length) == 0)
                    << "range at " << range.first;
                in_ranges += range.length;
            }
        } else {
            EXPECT_EQ(on_disk.size(), kept);
        }
        EXPECT_EQ(prefix + in_ranges, kept);
        EXPECT_TRUE(fs::exists(meta_sidecar_path(part)));

        nginx->clear_hits();
        nginx->start();
        EventLog second;
        auto r = install(second, "1.0.0");
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_GE(second.all().size(), 2u);
        EXPECT_EQ(second.all()[1], (Json{{"type", "resumed"}, {"from_bytes", kept}}));
        EXPECT_EQ(read_file(version_dir(root, "1.0.0") / "game.exe"), archive_payload);

        // Only what was missing went over the wire again (a request given up at its head may
        // have had a little of its body on the way).
        std::uint64_t sent = 0;
        for (const auto& h : hits_under("/1.0.0/")) {
            EXPECT_EQ(h.status, 206) << h.range;
            EXPECT_NE(h.range, "-");
            sent += h.body_bytes;
        }
        RecordProperty("kept_bytes", std::to_string(kept));
        RecordProperty("sent_again_bytes", std::to_string(sent));
        EXPECT_GE(sent, bytes.size() - kept);
        EXPECT_LE(sent, bytes.size() - kept + (2u << 20));
    }

    qh::testing::TempDir dir;
    std::vector<std::string> slow_paths;
    std::vector<std::pair<std::string, std::uint64_t>> stalled_paths;
    fs::path root;
    std::unique_ptr<NginxServer> nginx;
    std::shared_ptr<HttpClient> http;
    std::string archive_payload;
    CancelMap cancels;
    DataSizeCache data_size;
};

TEST_P(NginxTest, ManifestRevalidatesWithItsTagAndIsUsedOffline) {
    const std::string text = manifest_of(Json::array({version_entry(
        "1.2.0", {{"file", "1.2.0/game.zip"}, {"size_bytes", 1}, {"sha256", std::string(64, 'a')}, {"client_exe", "q.exe"}})}));
    publish_text("manifest.json", text);
    AppPaths paths;
    paths.root = root;
    auto fresh = fetch_manifest_from(paths, *http, nginx->base_url(), false);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_FALSE(fresh->source.cached);
    EXPECT_EQ(fresh->manifest.versions.at(0).version, "1.2.0");
    EXPECT_EQ(read_file(cached_manifest_path(root)), text);
    const std::string tag = read_file(manifest_etag_path(root));
    EXPECT_FALSE(tag.empty());

    auto again = fetch_manifest_from(paths, *http, nginx->base_url(), false);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->source.cached);
    const auto hits = nginx->hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].status, 304);

    nginx->stop();
    auto offline = fetch_manifest_from(paths, *http, nginx->base_url(), false);
    ASSERT_TRUE(offline) << offline.error().display();
    EXPECT_TRUE(offline->source.cached);
    EXPECT_EQ(offline->manifest.versions.at(0).version, "1.2.0");
}

TEST_P(NginxTest, SmallArchiveResumesAfterTheServerStopsMidDownload) {
    archive_resumes_after_the_server_stops(8u << 20, 4u << 20, 2u << 20);
}

// 64 MiB and more go over several connections; cut, they resume from their whole prefix.
TEST_P(NginxTest, SplitArchiveResumesAfterTheServerStopsMidDownload) {
    archive_resumes_after_the_server_stops(80u << 20, 16u << 20, 20u << 20);
}

TEST_P(NginxTest, PackagedInstall) {
    std::vector<qh::testing::PkgFile> files;
    for (unsigned i = 0; i < 300; ++i) files.push_back({fmt::format("data/f{:03}.bin", i), bytes_of(1000 + i * 37, i)});
    files.push_back({"bin/game", bytes_of(3u << 20, 999)});
    Json list = Json::array();
    for (const auto& f : files) {
        const std::string sha = sha_of(f.bytes);
        write_file(release() / "store" / sha.substr(0, 2) / sha, f.bytes);
        list.push_back({{"path", f.path}, {"size_bytes", f.bytes.size()}, {"sha256", sha}});
    }
    const Json package = {{"schema_version", 1}, {"version", "2.0.0"}, {"platform", "windows-x86_64"}, {"files", list}};
    publish_text("2.0.0/package.json", package.dump());
    write_file(root / "cache/manifest.json",
               manifest_of(Json::array({version_entry("2.0.0", {{"package_manifest", "2.0.0/package.json"}, {"client_exe", "bin/game"}})})));

    EventLog ev;
    auto r = install(ev, "2.0.0");
    ASSERT_TRUE(r) << r.error().display();
    for (const auto& f : files) EXPECT_EQ(read_file(version_dir(root, "2.0.0") / f.path), f.bytes) << f.path;
    // Over HTTP/2 wherever the host offers it.
    const auto objects = hits_under("/store/");
    EXPECT_EQ(objects.size(), files.size());
    for (const auto& h : objects) {
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.accept_encoding, "identity");
        EXPECT_EQ(h.protocol, GetParam().http2 ? "HTTP/2.0" : "HTTP/1.1") << h.path;
    }
}

// A host that ends its connections the ordinary way, with GOAWAY after keepalive_requests
// streams, and is reloaded (new workers, the old ones' connections closed) in the middle: an
// install of ten thousand objects, all 512 fetchers at once (the package manifest's answer is
// slow, as a far host's would be), gets every object; nginx served each once, plus at most the
// requests the client counted as sent again.
class NginxGoaway : public NginxTest {
protected:
    static constexpr unsigned kObjects = 10'000;

    void publish_many() {
        Json list = Json::array();
        for (unsigned i = 0; i < kObjects; ++i) {
            files.push_back({fmt::format("data/{:02}/f{:05}.bin", i % 97, i), bytes_of(4096, 5000 + i)});
            const std::string sha = sha_of(files.back().bytes);
            write_file(release() / "store" / sha.substr(0, 2) / sha, files.back().bytes);
            list.push_back({{"path", files.back().path}, {"size_bytes", 4096}, {"sha256", sha}});
        }
        files.push_back({"bin/game", "client"});
        const std::string sha = sha_of("client");
        write_file(release() / "store" / sha.substr(0, 2) / sha, "client");
        list.push_back({{"path", "bin/game"}, {"size_bytes", 6}, {"sha256", sha}});
        const Json package = {{"schema_version", 1}, {"version", "3.0.0"}, {"platform", "windows-x86_64"}, {"files", list}};
        write_file(release() / "3.0.0/package.json", package.dump());
        write_file(root / "cache/manifest.json",
                   manifest_of(Json::array({version_entry("3.0.0", {{"package_manifest", "3.0.0/package.json"}, {"client_exe", "bin/game"}})})));
        slow_paths = {"/3.0.0/package.json"};
        start_nginx(0);
    }

    void expect_every_object_once_plus_resends() {
        for (const auto& f : files) ASSERT_EQ(read_file(version_dir(root, "3.0.0") / f.path), f.bytes) << f.path;
        std::map<std::string, unsigned> served;
        std::size_t asked = 0;
        for (const auto& h : hits_under("/store/")) {
            ++asked;
            EXPECT_EQ(h.protocol, "HTTP/2.0");
            if (h.status == 200) ++served[h.path];
        }
        EXPECT_EQ(served.size(), files.size());
        const std::uint64_t resent = http->resent_count();
        RecordProperty("resent", std::to_string(resent));
        EXPECT_LE(asked, files.size() + resent);
    }

    std::vector<qh::testing::PkgFile> files;
};

TEST_P(NginxGoaway, ManyObjectsAllArrive) {
    publish_many();
    EventLog ev;
    auto r = install(ev, "3.0.0");
    ASSERT_TRUE(r) << r.error().display();
    expect_every_object_once_plus_resends();
}

TEST_P(NginxGoaway, ManyObjectsArriveThroughAReload) {
    publish_many();
    bool reloaded = false;
    EventLog ev;
    // In the install's own event: the fetchers wait for it while their requests are out.
    ev.on_event = [&](const Json& e) {
        if (!reloaded && e["type"] == "downloading" && e["downloaded"].get<std::uint64_t>() * 2 >= e["total"].get<std::uint64_t>()) {
            reloaded = true;
            nginx->reload();
        }
    };
    auto r = install(ev, "3.0.0");
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(reloaded);
    expect_every_object_once_plus_resends();
}

// A host that sends part of an answer and then nothing: Cancel ends the install at once,
// long before the transfer's 60 s stall time-out would, whichever request stalls.
TEST_P(NginxTest, CancelEndsAStalledTransfer) {
    enum class Stalls { Archive, PackageManifest, Object };
    const std::pair<Stalls, const char*> cases[] = {
        {Stalls::Archive, "the archive stalls"},
        {Stalls::PackageManifest, "the package manifest stalls"},
        {Stalls::Object, "an object stalls"},
    };
    for (const auto& [which, name] : cases) {
        SCOPED_TRACE(name);
        for (const char* sub : {"downloads", "store", "versions"}) {
            fs::remove_all(root / sub);
            fs::create_directories(root / sub);
        }
        const std::string object = bytes_of(4096, 77);
        const std::string sha = sha_of(object);
        const fs::path object_part = root / "store" / sha.substr(0, 2) / (sha + ".part");
        EventLog ev;
        std::function<bool()> under_way;
        if (which == Stalls::Archive) {
            write_file(root / "cache/manifest.json",
                       manifest_of(Json::array({version_entry("1.0.0", {{"file", "1.0.0/game.zip"},
                                                                        {"size_bytes", 8u << 20},
                                                                        {"sha256", std::string(64, 'a')},
                                                                        {"client_exe", "game.exe"}})})));
            stalled_paths = {{"/1.0.0/game.zip", 6u << 20}};
            const fs::path part = root / "downloads" / fmt::format("1.0.0-{}.archive.part", std::string(16, 'a'));
            under_way = [part] {
                std::error_code ec;
                return fs::file_size(part, ec) >= (1u << 20) && !ec;
            };
        } else {
            const Json package = {{"schema_version", 1}, {"version", "1.0.0"}, {"platform", "windows-x86_64"},
                                  {"files", Json::array({{{"path", "game.exe"}, {"size_bytes", 4096}, {"sha256", sha}}})}};
            write_file(release() / "1.0.0/package.json", package.dump());
            write_file(root / "cache/manifest.json",
                       manifest_of(Json::array({version_entry("1.0.0", {{"package_manifest", "1.0.0/package.json"}, {"client_exe", "game.exe"}})})));
            if (which == Stalls::PackageManifest) {
                stalled_paths = {{"/1.0.0/package.json", 100}};
                under_way = [this, &ev] { return ev.all().size() >= 1 && connected_to_nginx(); };
            } else {
                stalled_paths = {{"/store/" + sha.substr(0, 2) + "/" + sha, 1000}};
                // Opened at the answer's head; its bytes may wait in the writer.
                under_way = [object_part] { return fs::exists(object_part); };
            }
        }
        start_nginx(0);
        auto running = std::async(std::launch::async, [&] { return install(ev, "1.0.0"); });
        ASSERT_TRUE(qh::testing::wait_until(under_way, std::chrono::seconds(30)));
        cancel_install(cancels, "1.0.0");
        // Ended by the cancel, not by the 60 s stall time-out, which would end it as an HTTP error.
        auto r = running.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().display();
    }
}

// A host with an archive only in its gzip form: its encoded answer is refused by name.
class NginxGzipOnly : public NginxTest {};

TEST_P(NginxGzipOnly, EncodedArchiveIsRefusedByItsCoding) {
    const std::string bytes = publish_archive(1u << 20);
    write_file(release() / "1.0.0/game.zip.gz", qh::testing::encode_content("gzip", bytes));
    fs::remove(release() / "1.0.0/game.zip");
    EventLog ev;
    auto r = install(ev, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_NE(r.error().display().find("Content-Encoding gzip"), std::string::npos) << r.error().display();
    EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
}

// Archives in pieces over HTTP/2, as the launcher's own process meets them: killed, resumed
// from an odd record, or installed onto a disk too small for them.
class NginxArchiveTest : public NginxTest {
protected:
    // A data root where quillhaven-invoke finds it, under XDG_DATA_HOME=`home`.
    void use_root(const fs::path& data_root) {
        root = data_root;
        qh::testing::make_data_root(root);
    }
    fs::path part_of(const std::string& bytes) const {
        return root / "downloads" / fmt::format("1.0.0-{}.archive.part", sha_of(bytes).substr(0, 16));
    }
    std::string etag_of(const std::string& rel) const {
        http::Request req;
        req.method = "HEAD";
        req.url = nginx->base_url() + rel;
        auto r = http->send(req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->header("etag").value_or("") : "";
    }
    // The archive's requests: each a 206 for a range, and together the bytes sent.
    std::uint64_t ranged_bytes(const std::vector<NginxHit>& hits) const {
        std::uint64_t sent = 0;
        for (const auto& h : hits) {
            EXPECT_EQ(h.status, 206) << h.range;
            EXPECT_NE(h.range, "-");
            sent += h.body_bytes;
        }
        return sent;
    }
    // The kept bytes are the archive's own: the prefix and every recorded range.
    void expect_kept_bytes_are_the_archives(const fs::path& part, const std::string& bytes) {
        const std::string on_disk = read_file(part);
        const auto pieces = download_detail::read_kept_pieces(part);
        ASSERT_TRUE(pieces);
        EXPECT_TRUE(on_disk.compare(0, pieces->prefix, bytes, 0, pieces->prefix) == 0);
        for (const auto& r : pieces->ranges)
            EXPECT_TRUE(on_disk.compare(r.first, r.length, bytes, r.first, r.length) == 0) << "range at " << r.first;
    }
};

// quillhaven-invoke is killed (SIGKILL) while it installs a 200 MiB archive over four ranges,
// once the record beside its part names 40 % of the archive; the next install keeps all that
// and asks nginx for the holes alone.
TEST_P(NginxArchiveTest, AKilledInstallKeepsItsPiecesAndTheNextAsksOnlyForTheHoles) {
    const fs::path home = dir.path() / "home";
    use_root(home / "com.quillhaven.launcher");
    const std::string bytes = publish_archive(200u << 20);
    start_nginx(6u << 20);
    const fs::path part = part_of(bytes);

    const std::string tool = std::string(QH_BIN_DIR) + "/quillhaven-invoke";
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_store.emplace_back(*e);
    env_store.push_back("XDG_DATA_HOME=" + home.string());
    std::vector<std::string> argv_store = {tool, "install_version", R"({"version":"1.0.0","onEvent":"__CHANNEL__:1"})"};
    std::vector<char*> envp, argv;
    for (auto& s : env_store) envp.push_back(s.data());
    for (auto& s : argv_store) argv.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir.path() / "invoke.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_APPEND, 0644);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::uint64_t named = 0;
    bool ended = false;
    const bool reached = qh::testing::wait_until(
        [&] {
            if (const auto kept = download_detail::read_kept_pieces(part)) {
                named = kept->prefix;
                for (const auto& r : kept->ranges) named += r.length;
            }
            int status = 0;
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended || named >= bytes.size() * 2 / 5;
        },
        std::chrono::seconds(180));
    if (!ended) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_TRUE(reached && !ended) << "the install ended, or its record did not reach 40 %: " << read_file(out);
    // The index, a first request given up at its head, and the four ranges.
    std::uint64_t sent_first = 0;
    for (const auto& h : hits_under("/1.0.0/")) sent_first += h.body_bytes;

    const std::uint64_t kept = resumable_length(part);
    EXPECT_GE(kept, named);
    ASSERT_LT(kept, bytes.size());
    expect_kept_bytes_are_the_archives(part, bytes);
    EXPECT_EQ(read_file(meta_sidecar_path(part)), etag_of("1.0.0/game.zip"));

    start_nginx(0);
    nginx->clear_hits();
    EventLog second;
    auto r = install(second, "1.0.0");
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_GE(second.all().size(), 2u);
    EXPECT_EQ(second.all()[1], (Json{{"type", "resumed"}, {"from_bytes", kept}}));
    EXPECT_EQ(read_file(version_dir(root, "1.0.0") / "game.exe"), archive_payload);
    const std::uint64_t sent_again = ranged_bytes(hits_under("/1.0.0/"));
    RecordProperty("kept_bytes", std::to_string(kept));
    RecordProperty("sent_first_bytes", std::to_string(sent_first));
    RecordProperty("sent_again_bytes", std::to_string(sent_again));
    EXPECT_GE(sent_again, bytes.size() - kept);
    EXPECT_LE(sent_again, bytes.size() - kept + (2u << 20));
}

// A record whose whole prefix is empty, or shorter than its first hole, with a kept MiB
// further on: the holes alone are asked for, and the archive installs.
TEST_P(NginxArchiveTest, AResumeFromAnEmptyOrShortPrefixInstalls) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string bytes = publish_archive(8u << 20);
    const fs::path part = part_of(bytes);
    const std::string tag = etag_of("1.0.0/game.zip");
    ASSERT_FALSE(tag.empty());
    for (const std::uint64_t prefix : {std::uint64_t{0}, MiB}) {
        SCOPED_TRACE(prefix == 0 ? "an empty prefix" : "a prefix shorter than the first hole");
        const download_detail::ByteRange range{3 * MiB, MiB};
        std::string on_disk(bytes.size(), 'x');
        on_disk.replace(0, prefix, bytes, 0, prefix);
        on_disk.replace(range.first, range.length, bytes, range.first, range.length);
        write_file(part, on_disk);
        write_file(meta_sidecar_path(part), tag);
        ASSERT_TRUE(download_detail::write_kept_pieces(part, {tag, bytes.size(), prefix, {range}}));
        nginx->clear_hits();
        EventLog ev;
        auto r = install(ev, "1.0.0");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(ev.all()[1], (Json{{"type", "resumed"}, {"from_bytes", prefix + range.length}}));
        EXPECT_EQ(read_file(version_dir(root, "1.0.0") / "game.exe"), archive_payload);
        const auto hits = hits_under("/1.0.0/");
        EXPECT_EQ(ranged_bytes(hits), bytes.size() - prefix - range.length);
        std::vector<std::string> ranges;
        for (const auto& h : hits) ranges.push_back(h.range);
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, (std::vector<std::string>{fmt::format("bytes={}-{}", prefix, range.first - 1),
                                                    fmt::format("bytes={}-{}", range.first + range.length, bytes.size() - 1)}));
        fs::remove_all(version_dir(root, "1.0.0"));
    }
}

// On a 64 MiB disk, an archive of 40 MiB that unpacks to 40 MiB more is refused after its
// index alone, and nothing is left in downloads; one of 20 MiB fits and installs.
TEST_P(NginxArchiveTest, AnArchiveThatCannotBeUnpackedInTheFreeSpaceIsRefusedBeforeItsFirstByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    constexpr std::uint64_t MiB = 1 << 20;
    qh::testing::TmpfsMount small(dir.path() / "small", 64 * MiB);
    ASSERT_TRUE(small.mounted());
    use_root(dir.path() / "small/data");
    start_nginx(0);
    {
        const std::string bytes = publish_archive(40 * MiB);
        EventLog ev;
        auto r = install(ev, "1.0.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        EXPECT_TRUE(r.error().text().starts_with(fmt::format(
            "not enough disk space to download and extract '1.0.0/game.zip': needs {} MiB, ",
            (bytes.size() + archive_payload.size() + MiB - 1) / MiB)))
            << r.error().text();
        EXPECT_EQ(ev.all().back()["type"], "failed");
        const auto hits = hits_under("/1.0.0/");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].status, 206);
        EXPECT_EQ(hits[0].range, fmt::format("bytes={}-{}", bytes.size() - MiB, bytes.size() - 1));
        EXPECT_EQ(hits[0].body_bytes, MiB);
        EXPECT_TRUE(fs::is_empty(root / "downloads"));
    }
    nginx->clear_hits();
    publish_archive(20 * MiB);
    EventLog ev;
    auto r = install(ev, "1.0.0");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(version_dir(root, "1.0.0") / "game.exe"), archive_payload);
}

INSTANTIATE_TEST_SUITE_P(Hosts, NginxArchiveTest, ::testing::Values(Setting{true, false}), setting_name);

// The gzip-only host runs every test above with its manifests in their .gz form only.
INSTANTIATE_TEST_SUITE_P(Hosts, NginxTest,
                         ::testing::Values(Setting{true, false}, Setting{false, false}, Setting{true, true}),
                         setting_name);
INSTANTIATE_TEST_SUITE_P(Hosts, NginxGoaway, ::testing::Values(Setting{true, false, 50}, Setting{true, false, 0}), setting_name);
INSTANTIATE_TEST_SUITE_P(Hosts, NginxGzipOnly, ::testing::Values(Setting{true, true}), setting_name);

}  // namespace
}  // namespace qh
