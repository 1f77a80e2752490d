#include "install/install_version.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "data/app_config.hpp"
#include "install/record.hpp"
#include "net/downloader.hpp"
#include "net/sha256.hpp"
#include "log/log_capture.hpp"
#include "integration/release_fixture.hpp"
#include "data/paths.hpp"
#include "support/event_log.hpp"
#include "unit/archive/zip_builder.hpp"
#include "upkeep/repair.hpp"
#include "upkeep/verify.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::Faults;
using qh::testing::read_file;
using qh::testing::write_file;
using Json = nlohmann::ordered_json;

namespace {

using Events = qh::testing::EventLog;

class InstallTest : public qh::testing::ReleaseFixture {
protected:
    void SetUp() override {
        ReleaseFixture::SetUp();
        root = dir / "data";
        for (const char* sub : {"config", "cache", "downloads", "staging", "versions", "store", "runtime/locks"})
            fs::create_directories(root / sub);
        payload.resize(2 * 1024 * 1024);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 11);
        fs::create_directories(dir / "release/1.0.0");
        qh::testing::write_zip(dir / "release/1.0.0/game.zip",
                               {{.name = "bin/", .data = ""},
                                {.name = "bin/game.exe", .data = payload, .deflate = false},
                                {.name = "data/readme.txt", .data = "hello", .deflate = true}});
        archive_bytes = read_file(dir / "release/1.0.0/game.zip");
        Sha256 h;
        h.update(archive_bytes);
        sha = h.finish_hex();
        write_manifest(sha);
        AppConfig cfg = default_app_config();
        cfg.manifest_base_url = server->base_url();
        ASSERT_TRUE(save_app_config(root, cfg));
    }

    void write_manifest(const std::string& digest) {
        const std::string m = fmt::format(
            R"({{"schema_version":1,"product":{{"id":"quillhaven","name":"Quillhaven"}},)"
            R"("generated_at":"2026-01-01T00:00:00Z","versions":[)"
            R"({{"version":"1.0.0","channel":"qa","released_at":"2026-01-01T00:00:00Z","platforms":{{)"
            R"("windows-x86_64":{{"file":"1.0.0/game.zip","size_bytes":{},"sha256":"{}","client_exe":"bin/game.exe"}}}}}},)"
            R"({{"version":"2.0.0-pkg","released_at":"2026-01-01T00:00:00Z","platforms":{{)"
            R"("windows-x86_64":{{"package_manifest":"2.0.0/package.json","client_exe":"bin/game.exe"}}}}}},)"
            R"({{"version":"3.0.0","released_at":"2026-01-01T00:00:00Z","platforms":{{)"
            R"("linux-x86_64":{{"package_manifest":"3.0.0/package.json","client_exe":"game"}}}}}}]}})",
            archive_bytes.size(), digest);
        write_file(root / "cache/manifest.json", m);
    }

    Status install(Events& ev, const std::string& version = "1.0.0") {
        return install_version(root, *client, cancels, data_size, version, ev.sink());
    }
    // Progress at every chunk, as a slow machine sends it: the sequence must hold all the same.
    Status install_reporting_every_chunk(Events& ev) {
        return install_version(root, *client, cancels, data_size, "1.0.0", ev.sink(),
                               {.progress_interval = std::chrono::milliseconds(0)});
    }

    fs::path archive_path() const { return root / "downloads" / ("1.0.0-" + sha.substr(0, 16) + ".archive"); }
    fs::path part_path() const { return root / "downloads" / ("1.0.0-" + sha.substr(0, 16) + ".archive.part"); }
    std::string size() const { return std::to_string(archive_bytes.size()); }
    std::string downloading(std::uint64_t n) const {
        return R"({"type":"downloading","downloaded":)" + std::to_string(n) + R"(,"total":)" + size() + "}";
    }
    // The archive's index is asked for once, before the archive: its tail, one range.
    std::string index_range() const {
        const std::uint64_t n = archive_bytes.size(), tail = 1 << 20;
        return fmt::format("bytes={}-{}", n > tail ? n - tail : 0, n - 1);
    }
    // The requests for the archive itself, after its index.
    std::vector<qh::testing::RequestRecord> downloads() const {
        auto all = server->requests();
        if (!all.empty() && all.front().range == index_range()) all.erase(all.begin());
        return all;
    }
    bool registered() {
        auto guard = lock_or_recover(cancels.mutex);
        return !cancels.tokens.empty();
    }
    void expect_installed() {
        EXPECT_TRUE(fs::exists(root / "versions/1.0.0/.install.json"));
        EXPECT_EQ(read_file(root / "versions/1.0.0/bin/game.exe"), payload);
        EXPECT_EQ(read_file(root / "versions/1.0.0/data/readme.txt"), "hello");
        EXPECT_FALSE(fs::exists(archive_path()));
        EXPECT_FALSE(fs::exists(part_path()));
        EXPECT_FALSE(registered());
        EXPECT_TRUE(fs::is_empty(root / "staging"));
    }

    // The extracting events count the bytes the archive's entries hold; a slow machine may
    // send more between the first and the last, which the event log folds away.
    std::string extracting(std::uint64_t done) const {
        const std::uint64_t total = payload.size() + 5;
        return fmt::format(R"({{"type":"extracting","file_index":{},"total":{}}})", done, total);
    }
    std::vector<std::string> tail() const {
        return {R"({"type":"verifying"})", extracting(0), extracting(payload.size() + 5), R"({"type":"finalizing"})",
                R"({"type":"done"})"};
    }
    std::vector<std::string> with_tail(std::vector<std::string> head) const {
        const auto t = tail();
        head.insert(head.end(), t.begin(), t.end());
        return head;
    }

    fs::path root;
    std::string payload, archive_bytes, sha;
    CancelMap cancels;
    DataSizeCache data_size;
};

TEST_F(InstallTest, FreshInstallSendsTheEventsInOrder) {
    data_size.value = 123;
    Events ev;
    auto r = install(ev);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ev.dumps(), with_tail({R"({"type":"queued"})", downloading(0), downloading(archive_bytes.size())}));
    expect_installed();
    EXPECT_FALSE(data_size.value);  // cleared at the end step
    auto record = read_install_record(read_file(root / "versions/1.0.0/.install.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sha256, sha);
    EXPECT_EQ(record->source_url, server->base_url() + "1.0.0/game.zip");
    EXPECT_EQ(record->client_exe, "bin/game.exe");
    EXPECT_TRUE(record->files.empty());

    // Installed already: queued and done, nothing downloaded.
    server->clear_requests();
    Events again;
    ASSERT_TRUE(install(again));
    EXPECT_EQ(again.dumps(), (std::vector<std::string>{R"({"type":"queued"})", R"({"type":"done"})"}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(InstallTest, PartialFileResumes) {
    const std::size_t n = 700000;
    write_file(part_path(), archive_bytes.substr(0, n));
    write_file(meta_sidecar_path(part_path()), qh::testing::release_server_etag(dir / "release/1.0.0/game.zip"));
    Events ev;
    auto r = install(ev);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ev.dumps(), with_tail({R"({"type":"queued"})", R"({"type":"resumed","from_bytes":700000})",
                                     downloading(n), downloading(archive_bytes.size())}));
    expect_installed();
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part_path())));
    // A resume asks for nothing but the rest: not for the index either.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].status, 206);

    // A part of length 0 sends no "resumed".
    fs::remove_all(root / "versions/1.0.0");
    write_file(part_path(), "");
    Events empty;
    ASSERT_TRUE(install(empty));
    EXPECT_EQ(empty.dumps()[1], downloading(0));
}

// What was already downloaded is used as it stands: a part as long as the archive is hashed
// and, being the archive, needs no request; a part without the tag of its download cannot be
// resumed, so no "resumed" is announced for it.
TEST_F(InstallTest, AWholePartIsCheckedAndAPartWithoutItsTagIsNotResumed) {
    const std::string tag = qh::testing::release_server_etag(dir / "release/1.0.0/game.zip");
    write_file(part_path(), archive_bytes);
    write_file(meta_sidecar_path(part_path()), tag);
    Events whole;
    auto r = install_reporting_every_chunk(whole);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(whole.dumps(), with_tail({R"({"type":"queued"})", R"({"type":"resumed","from_bytes":)" + size() + "}",
                                        downloading(archive_bytes.size()), downloading(archive_bytes.size())}));
    expect_installed();

    fs::remove_all(root / "versions/1.0.0");
    write_file(part_path(), archive_bytes.substr(0, 700000));
    server->clear_requests();
    Events untagged;
    ASSERT_TRUE(install_reporting_every_chunk(untagged));
    EXPECT_EQ(untagged.dumps(), with_tail({R"({"type":"queued"})", downloading(0), downloading(archive_bytes.size())}));
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_FALSE(downloads()[0].range);
    expect_installed();
}

TEST_F(InstallTest, CachedArchiveIsReusedOnlyWhenItsDigestMatches) {
    write_file(archive_path(), archive_bytes);
    Events ev;
    ASSERT_TRUE(install_reporting_every_chunk(ev));
    EXPECT_EQ(ev.dumps(), (std::vector<std::string>{R"({"type":"queued"})", R"({"type":"verifying"})",
                                                    downloading(archive_bytes.size()), tail()[1], tail()[2], tail()[3],
                                                    tail()[4]}));
    EXPECT_TRUE(server->requests().empty());
    expect_installed();

    fs::remove_all(root / "versions/1.0.0");
    write_file(archive_path(), "not the archive");
    Events bad;
    ASSERT_TRUE(install_reporting_every_chunk(bad));
    EXPECT_EQ(bad.dumps(), with_tail({R"({"type":"queued"})", R"({"type":"verifying"})", downloading(0),
                                      downloading(archive_bytes.size())}));
    EXPECT_EQ(downloads().size(), 1u);
    expect_installed();
}

TEST_F(InstallTest, FailuresAfterQueuedEndWithFailed) {
    // A digest that does not match what the server sends.
    server->set_faults(Faults{.wrong_bytes = true});
    Events ev;
    std::optional<qh::log::LogCapture> capture(std::in_place);
    auto r = install(ev);
    EXPECT_EQ(capture->count("ERROR quillhaven_launcher_lib::commands::install: install failed: Integrity check failed: expected " + sha), 1u);
    capture.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed);
    auto all = ev.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["type"], "failed");
    EXPECT_EQ(all.back()["reason"], r.error().display());
    EXPECT_EQ(all[all.size() - 2]["type"], "verifying");
    EXPECT_FALSE(fs::exists(archive_path()));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part_path())));
    EXPECT_FALSE(registered());

    // The next install downloads from byte 0 and succeeds.
    server->clear_faults();
    server->clear_requests();
    Events retry;
    ASSERT_TRUE(install(retry));
    EXPECT_FALSE(downloads().at(0).range);

    // A missing file on the server.
    fs::remove_all(root / "versions/1.0.0");
    fs::rename(dir / "release/1.0.0/game.zip", dir / "release/1.0.0/moved.zip");
    Events missing;
    r = install(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(missing.dumps(),
              (std::vector<std::string>{R"({"type":"queued"})", downloading(0),
                                        Json{{"type", "failed"}, {"reason", r.error().display()}}.dump()}));
    EXPECT_FALSE(registered());
}

TEST_F(InstallTest, ErrorsBeforeRegistrationSendNothing) {
    struct Case {
        std::function<void()> arrange;
        std::string version;
        ErrorKind kind;
    };
    const Case cases[] = {
        {[] {}, "9.9.9", ErrorKind::VersionNotFound},
        {[] {}, "3.0.0", ErrorKind::PlatformNotAvailable},
        {[&] { fs::remove(root / "cache/manifest.json"); }, "1.0.0", ErrorKind::OfflineNoCache},
        {[&] {
             AppConfig cfg = default_app_config();
             cfg.manifest_base_url = "no url at all";
             ASSERT_TRUE(save_app_config(root, cfg));
         },
         "1.0.0", ErrorKind::Url},
    };
    for (const auto& c : cases) {
        c.arrange();
        Events ev;
        auto r = install(ev, c.version);
        ASSERT_FALSE(r) << c.version;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
        EXPECT_TRUE(ev.all().empty());
        EXPECT_FALSE(registered());
    }
}

TEST_F(InstallTest, InstallKindOfAnArtifact) {
    PlatformArtifact packaged;
    packaged.package_manifest = "2.0.0/package.json";
    packaged.client_exe = "bin/game.exe";
    EXPECT_EQ(choose_install_kind(packaged), InstallKind::Packaged);
    // With the archive triple as well, the archive road is taken.
    packaged.file = "x.zip";
    packaged.size_bytes = 1;
    packaged.sha256 = std::string(64, 'a');
    EXPECT_EQ(choose_install_kind(packaged), InstallKind::Archive);
    PlatformArtifact neither;
    EXPECT_EQ(choose_install_kind(neither).error().kind(), ErrorKind::InvalidManifest);
}

TEST_F(InstallTest, CancelDuringDownloadAndSecondInstallMeanwhile) {
    // The archive's index is the first request, the archive the second: both stall.
    server->set_faults(Faults{.times = 2, .stall_after = 300000, .stall_seconds = 3});
    // Cancelled once the download has taken in bytes (the event of every chunk says so), so
    // that the part keeps some; the stall holds the install open meanwhile.
    Events first;
    std::promise<void> taking_in;
    std::atomic<bool> told{false};
    first.on_event = [&](const Json& e) {
        if (e["type"] == "downloading" && e["downloaded"].get<std::uint64_t>() > 0 && !told.exchange(true))
            taking_in.set_value();
    };
    auto running = std::async(std::launch::async, [&] {
        return install_version(root, *client, cancels, data_size, "1.0.0", first.sink(),
                               {.progress_interval = std::chrono::milliseconds(0)});
    });
    ASSERT_EQ(taking_in.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(registered());

    Events second;
    auto again = install(second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyInstalling);
    EXPECT_TRUE(second.all().empty());

    cancel_install(cancels, "1.0.0");
    cancel_install(cancels, "1.0.0");  // a second cancel does nothing
    cancel_install(cancels, "7.7.7");  // nor does one for a version not installing
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(r.error().display(), "Install was cancelled");
    for (const auto& e : first.all()) EXPECT_NE(e["type"], "failed");
    ASSERT_TRUE(fs::exists(part_path()));  // kept for a resume
    const auto kept = fs::file_size(part_path());
    EXPECT_GT(kept, 0u);
    EXPECT_FALSE(registered());

    Events retry;
    ASSERT_TRUE(install(retry));
    EXPECT_EQ(retry.dumps()[1], R"({"type":"resumed","from_bytes":)" + std::to_string(kept) + "}");
    expect_installed();
}

TEST_F(InstallTest, CancelOnceExtractionStartsHasNoEffect) {
    Events ev;
    ev.on_event = [&](const Json& j) {
        if (j["type"] == "extracting" && j["file_index"] == 0) cancel_install(cancels, "1.0.0");
    };
    ASSERT_TRUE(install(ev));
    expect_installed();
}

TEST_F(InstallTest, ClosedChannelDoesNotStopTheInstall) {
    Events ev;
    ev.closed = true;
    qh::log::LogCapture capture;
    ASSERT_TRUE(install(ev));
    expect_installed();
    // One warning per event of the road (queued, 2+ downloading, verifying, 2 extracting,
    // finalizing, done), and the install goes on.
    // The warning carries the sink's own error text.
    EXPECT_GE(capture.count("WARN quillhaven_launcher_lib::commands::install: install_version: failed to send event: "
                            "channel 7 was dropped by the page"),
              8u);
    EXPECT_EQ(capture.count("install command completed"), 1u);
}

TEST_F(InstallTest, InstallLockHeldByAnotherProcess) {
    // util-linux flock(1) holds the lock file with flock(2) until its stdin closes.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string lock = install_lock_path(root, "1.0.0").string();
    const char* argv[] = {"flock", "-x", lock.c_str(), "sh", "-c", "echo y; read x", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "flock", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char ok = 0;
    ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    Events ev;
    auto r = install(ev);
    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyLocked);
    EXPECT_EQ(ev.dumps(), (std::vector<std::string>{Json{{"type", "failed"}, {"reason", r.error().display()}}.dump()}));
    EXPECT_FALSE(registered());
    Events after;
    ASSERT_TRUE(install(after));  // the lock went with the other process
}

// The record is shown in the Library and copied into bundles: the URL it keeps has neither the
// base URL's user info nor a secret query value of the artifact's reference.
TEST_F(InstallTest, TheRecordKeepsTheSourceUrlRedacted) {
    AppConfig cfg = default_app_config();
    const std::string base = server->base_url();
    cfg.manifest_base_url = base.substr(0, base.find("://") + 3) + "tester:S3cretPass@" + base.substr(base.find("://") + 3);
    ASSERT_TRUE(save_app_config(root, cfg));
    std::string cached = read_file(root / "cache/manifest.json");
    const std::string file = R"("file":"1.0.0/game.zip")";
    ASSERT_NE(cached.find(file), std::string::npos);
    cached.replace(cached.find(file), file.size(), R"("file":"1.0.0/game.zip?access_token=T0kenValue&part=1")");
    write_file(root / "cache/manifest.json", cached);

    Events ev;
    auto r = install(ev);
    ASSERT_TRUE(r) << r.error().display();
    const std::string text = read_file(root / "versions/1.0.0/.install.json");
    EXPECT_EQ(text.find("S3cretPass"), std::string::npos) << text;
    EXPECT_EQ(text.find("T0kenValue"), std::string::npos) << text;
    auto loaded = load_install_record(root, "1.0.0");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record.source_url,
              base.substr(0, base.find("://") + 3) + "***@" + base.substr(base.find("://") + 3) +
                  "1.0.0/game.zip?access_token=***&part=1");
}

// A cancelled install ends after its entry is gone; by then a new install of the version may
// hold the entry, which the old one's end must leave in place.
TEST(CancelMapTest, AnInstallsEndRemovesOnlyItsOwnEntry) {
    CancelMap cancels;
    auto first = register_install(cancels, "1.0.0");
    ASSERT_TRUE(first);
    cancel_install(cancels, "1.0.0");
    EXPECT_TRUE(first->is_cancelled());
    auto second = register_install(cancels, "1.0.0");
    ASSERT_TRUE(second);

    unregister_install(cancels, "1.0.0", *first);  // the cancelled install winds down
    auto third = register_install(cancels, "1.0.0");
    ASSERT_FALSE(third) << "the running install's entry was removed by another's end";
    EXPECT_EQ(third.error().kind(), ErrorKind::AlreadyInstalling);
    cancel_install(cancels, "1.0.0");
    EXPECT_TRUE(second->is_cancelled()) << "cancel_install no longer reaches the running install";

    auto fourth = register_install(cancels, "1.0.0");
    ASSERT_TRUE(fourth);
    unregister_install(cancels, "1.0.0", *fourth);
    EXPECT_TRUE(cancels.tokens.empty());
}

TEST(InstallEvent, JsonFormsOfAllNineTypes) {
    EXPECT_EQ(InstallEvent::queued().to_json().dump(), R"({"type":"queued"})");
    EXPECT_EQ(InstallEvent::download_plan(1, 2, 3, 4, 5).to_json().dump(),
              R"({"type":"download_plan","cached":1,"to_download":2,"total":3,"files_cached":4,"files_total":5})");
    EXPECT_EQ(InstallEvent::downloading(7, std::nullopt).to_json().dump(),
              R"({"type":"downloading","downloaded":7,"total":null})");
    EXPECT_EQ(InstallEvent::resumed(9).to_json().dump(), R"({"type":"resumed","from_bytes":9})");
    EXPECT_EQ(InstallEvent::verifying().to_json().dump(), R"({"type":"verifying"})");
    EXPECT_EQ(InstallEvent::extracting(ExtractCount::whole(0)).to_json().dump(), R"({"type":"extracting","file_index":0,"total":1})");
    EXPECT_EQ(InstallEvent::finalizing().to_json().dump(), R"({"type":"finalizing"})");
    EXPECT_EQ(InstallEvent::done().to_json().dump(), R"({"type":"done"})");
    EXPECT_EQ(InstallEvent::failed("why \"x\"").to_json().dump(), R"({"type":"failed","reason":"why \"x\""})");
}

}  // namespace

namespace {

// The archive is held to the manifest's size_bytes: nothing larger is written or kept, and a
// retry downloads it from the first byte.
TEST_F(InstallTest, AnArchiveLargerThanItsSizeIsRefusedAndNothingIsKept) {
    struct Case {
        const char* what;
        Faults faults;
    };
    const Case cases[] = {
        {"1 TiB Content-Length", Faults{.content_length = 1ULL << 40}},
        {"endless body", Faults{.endless = true}},
        {"endless chunked body", Faults{.chunked = true, .endless = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->set_faults(c.faults);
        Events ev;
        auto r = install(ev);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed) << r.error().display();
        EXPECT_EQ(ev.all().back()["type"], "failed");
        EXPECT_FALSE(fs::exists(part_path()));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(part_path())));
        EXPECT_FALSE(fs::exists(archive_path()));
        EXPECT_FALSE(fs::exists(root / "versions/1.0.0"));
    }
    server->clear_faults();
    Events ok;
    ASSERT_TRUE(install(ok));
    expect_installed();
}

// An archive the downloads disk cannot hold above its margin is refused before its first
// byte, by the manifest's size or by the answer's length, and leaves no part.
// Parts of this version under a digest the manifest no longer names go, with their sidecars,
// when its download starts; the parts of other versions stay.
TEST_F(InstallTest, PartsOfAnEarlierBuildOfTheVersionGoWhenItsDownloadStarts) {
    const fs::path downloads = root / "downloads";
    const std::string old = "0123456789abcdef";
    const std::vector<std::string> stale = {"1.0.0-" + old + ".archive.part", "1.0.0-" + old + ".archive.part.meta",
                                            "1.0.0-" + old + ".archive.part.pieces"};
    const std::vector<std::string> kept = {
        "1.0.0-beta-" + old + ".archive.part",      // another version whose name starts alike
        "2.0.0-" + old + ".archive.part",           // another version
        "1.0.0-0123456789ABCDEF.archive.part",      // not a digest's name
        "1.0.0-" + old + ".archive.part.other",     // not a sidecar's name
    };
    for (const auto& n : stale) write_file(downloads / n, "old");
    for (const auto& n : kept) write_file(downloads / n, "other");
    Events ev;
    ASSERT_TRUE(install(ev));
    expect_installed();
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(downloads / n)) << n;
    for (const auto& n : kept) EXPECT_EQ(read_file(downloads / n), "other") << n;
}

// From a host without ranges the index is not known before the download: extraction finds
// the disk too small, and the answer names the verified archive it keeps, which the next
// attempt uses without a request.
TEST_F(InstallTest, AVerifiedArchiveThatCannotBeUnpackedSaysWhereItStays) {
    constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    server->set_faults(Faults{.no_ranges = true});
    // The download finds room; the extraction, asking after it, finds the disk short of its files.
    std::uint64_t room = kMiB;
    InstallOptions options;
    options.disk_space = [&](const fs::path& p) -> Result<DiskSpace> {
        const bool staging = p.string().starts_with((root / "staging").string());
        return DiskSpace{kGiB + (staging ? room : 10 * kMiB), 100 * kGiB};
    };
    Events ev;
    auto r = install_version(root, *client, cancels, data_size, "1.0.0", ev.sink(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(r.error().text().starts_with("not enough disk space to extract")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(
        fmt::format("; the verified archive (3 MiB) stays at {}", archive_path().string())))
        << r.error().text();
    EXPECT_EQ(read_file(archive_path()), archive_bytes);
    EXPECT_FALSE(fs::exists(root / "versions/1.0.0"));

    room = 10 * kMiB;
    server->clear_requests();
    Events again;
    ASSERT_TRUE(install_version(root, *client, cancels, data_size, "1.0.0", again.sink(), options));
    EXPECT_TRUE(server->requests().empty());
    expect_installed();
}

TEST_F(InstallTest, AnArchiveThatCannotFitIsRefusedBeforeItsFirstByte) {
    constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    struct Case {
        const char* what;
        std::uint64_t size_bytes;  // in the manifest
        Faults faults;
        std::uint64_t above_margin;
        std::string needs;
        bool index_asked;  // and nothing else
    };
    const std::uint64_t real = archive_bytes.size();
    // The archive and what it unpacks to (its two files), from the index in the archive's tail.
    const std::uint64_t whole = real + payload.size() + 5;
    const Case cases[] = {
        {"the archive and its files, from its index", real, Faults{}, whole - 1,
         fmt::format("not enough disk space to download and extract '1.0.0/game.zip': needs {} MiB, {} MiB free",
                     (whole + kMiB - 1) / kMiB, 1024 + (whole - 1) / kMiB),
         true},
        {"a host without ranges: the archive alone", real, Faults{.no_ranges = true}, kMiB, "needs 3 MiB, 1025 MiB free",
         false},
        {"a declared 2^62 bytes", 1ULL << 62, Faults{.content_length = 1ULL << 62, .endless = true}, 10 * kMiB,
         "needs 4398046511104 MiB, 1034 MiB free", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string m = read_file(root / "cache/manifest.json");
        std::string patched = m;
        const std::string from = fmt::format(R"("size_bytes":{})", real);
        patched.replace(patched.find(from), from.size(), fmt::format(R"("size_bytes":{})", c.size_bytes));
        write_file(root / "cache/manifest.json", patched);
        server->set_faults(c.faults);
        server->clear_requests();
        InstallOptions options;
        options.disk_space = [&](const fs::path&) -> Result<DiskSpace> { return DiskSpace{kGiB + c.above_margin, 100 * kGiB}; };
        Events ev;
        auto r = install_version(root, *client, cancels, data_size, "1.0.0", ev.sink(), options);
        write_file(root / "cache/manifest.json", m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        EXPECT_NE(r.error().text().find(fmt::format("{} on {}, and 1024 MiB must stay free", c.needs,
                                                    (root / "downloads").string())),
                  std::string::npos)
            << r.error().text();
        EXPECT_EQ(ev.all().back()["type"], "failed");
        if (c.index_asked) {
            ASSERT_EQ(server->requests().size(), 1u);
            EXPECT_EQ(server->requests()[0].range, index_range());
        }
        EXPECT_FALSE(fs::exists(part_path()));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(part_path())));
        EXPECT_FALSE(fs::exists(root / "versions/1.0.0"));
    }
    server->clear_faults();
    InstallOptions roomy;
    roomy.disk_space = [&](const fs::path&) -> Result<DiskSpace> { return DiskSpace{kGiB + whole, 100 * kGiB}; };
    Events ok;
    ASSERT_TRUE(install_version(root, *client, cancels, data_size, "1.0.0", ok.sink(), roomy));
    expect_installed();
}

}  // namespace

namespace {

// The record is synced while the archive is extracted; whatever the archive holds under the
// record's name, the launcher's record is what the version folder gets, and an install that
// fails leaves no record behind in staging.
TEST_F(InstallTest, TheRecordPreparedDuringExtractionIsTheOneCommitted) {
    struct Case {
        const char* what;
        std::vector<qh::testing::ZipItem> entries;
        bool installs;
    };
    const Case cases[] = {
        {"an archive with its own record", {{.name = "bin/game.exe", .data = "exe"}, {.name = ".install.json", .data = "{}"}}, true},
        {"an archive without the client", {{.name = "data/readme.txt", .data = "hello"}}, false},
        {"an archive that is no zip", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "versions/1.0.0");
        if (c.entries.empty()) {
            write_file(dir / "release/1.0.0/game.zip", std::string(4096, 'x'));
        } else {
            qh::testing::write_zip(dir / "release/1.0.0/game.zip", c.entries);
        }
        archive_bytes = read_file(dir / "release/1.0.0/game.zip");
        Sha256 h;
        h.update(archive_bytes);
        sha = h.finish_hex();
        write_manifest(sha);
        Events ev;
        auto r = install(ev);
        EXPECT_EQ(bool(r), c.installs) << (r ? "" : r.error().display());
        EXPECT_TRUE(fs::is_empty(root / "staging"));
        if (!c.installs) continue;
        auto loaded = load_install_record(root, "1.0.0");
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->record.version, "1.0.0");
        EXPECT_EQ(loaded->record.sha256, sha);
    }
}

// An archive install records every file it extracted with the size and digest it was written
// with, so verify finds a damaged file of a zip install and of a 7z install by the same
// reasons as for a packaged one, and repair takes those files again from the archive: fetched
// anew, or the kept one when its digest matches. A record from before the list verifies as it did.
TEST_F(InstallTest, VerifyFindsAndRepairMendsADamagedFileOfAnArchiveInstall) {
    ASSERT_TRUE(qh::testing::run("command -v 7zz >/dev/null 2>&1") == 0) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    fs::create_directories(dir / "src/bin");
    write_file(dir / "src/bin/game.exe", payload);
    write_file(dir / "src/data/readme.txt", "hello");
    ASSERT_EQ(qh::testing::run("cd '" + (dir / "src").string() + "' && 7zz a -t7z -bso0 -bsp0 '" +
                               (dir / "release/1.0.0/game.7z").string() + "' . >/dev/null 2>&1"),
              0);
    Sha256 h;
    h.update(payload);
    const std::string exe_sha = h.finish_hex();
    h.update("HELLO");
    const std::string upper_sha = h.finish_hex();
    for (const char* kind : {"zip", "7z"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(root / "versions/1.0.0");
        if (std::string(kind) == "7z") {
            fs::rename(dir / "release/1.0.0/game.7z", dir / "release/1.0.0/game.zip");  // the manifest's name; the bytes decide
            archive_bytes = read_file(dir / "release/1.0.0/game.zip");
            Sha256 a;
            a.update(archive_bytes);
            sha = a.finish_hex();
            write_manifest(sha);
        }
        Events ev;
        ASSERT_TRUE(install(ev));
        auto loaded = load_install_record(root, "1.0.0");
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->record.files.empty());
        ASSERT_EQ(loaded->record.extracted_files.size(), 2u);
        EXPECT_EQ(loaded->record.extracted_files[0], (PackageFile{"bin/game.exe", payload.size(), exe_sha}));
        EXPECT_EQ(loaded->record.extracted_files[1].path, "data/readme.txt");
        auto sound = verify_version(root, "1.0.0");
        ASSERT_TRUE(sound);
        EXPECT_TRUE(sound->ok);
        EXPECT_EQ(sound->checked_files, 3u);

        const fs::path exe = root / "versions/1.0.0/bin/game.exe";
        const std::string readme_sha = loaded->record.extracted_files[1].sha256;
        write_file(exe, "7 bytes");
        write_file(root / "versions/1.0.0/data/readme.txt", "HELLO");
        auto damaged = verify_version(root, "1.0.0");
        ASSERT_TRUE(damaged);
        EXPECT_FALSE(damaged->ok);
        EXPECT_EQ(write_verify_issues(damaged->issues).dump(),
                  fmt::format(R"([{{"path":"bin/game.exe","reason":"size mismatch: expected {} bytes, got 7"}},)"
                              R"({{"path":"data/readme.txt","reason":"sha256 mismatch: expected {}, got {}"}}])",
                              payload.size(), readme_sha, upper_sha));

        RunningGames running;
        const auto repair = [&](Events& events) {
            return repair_version(root, *client, running, data_size, "1.0.0", events.sink());
        };
        Events repair_events;
        auto repaired = repair(repair_events);
        ASSERT_TRUE(repaired) << repaired.error().display();
        EXPECT_EQ(repaired->repaired_files, 2u);
        EXPECT_TRUE(repaired->remaining_issues.empty());
        EXPECT_EQ(read_file(exe), payload);
        EXPECT_EQ(read_file(root / "versions/1.0.0/data/readme.txt"), "hello");
        std::vector<std::string> types = repair_events.types();
        ASSERT_GE(types.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
                  (std::vector<std::string>{"verifying", "checking", "checking"}));
        EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
                  (std::vector<std::string>{"linking", "linking", "done"}));
        EXPECT_EQ(repair_events.of("downloading").back()["downloaded"], archive_bytes.size());
        EXPECT_TRUE(fs::is_empty(root / "downloads"));
        EXPECT_TRUE(fs::is_empty(root / "staging"));

        // The server has lost the archive: a kept copy with the right digest serves, and only the
        // damaged file is taken from it; without one the repair fails and changes nothing.
        const std::string release_file = read_file(dir / "release/1.0.0/game.zip");
        fs::remove(dir / "release/1.0.0/game.zip");
        const fs::path kept = root / "downloads" / fmt::format("1.0.0-{}.archive", sha.substr(0, 16));
        write_file(exe, "7 bytes");
        write_file(kept, "not the archive");
        Events refused;
        auto gone = repair(refused);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().kind(), ErrorKind::Http);
        EXPECT_EQ(read_file(exe), "7 bytes");
        EXPECT_FALSE(fs::exists(kept));  // a kept copy with another digest goes

        write_file(kept, release_file);
        const auto readme_at = fs::last_write_time(root / "versions/1.0.0/data/readme.txt");
        Events from_kept;
        repaired = repair(from_kept);
        ASSERT_TRUE(repaired) << repaired.error().display();
        EXPECT_EQ(repaired->repaired_files, 1u);
        EXPECT_TRUE(repaired->remaining_issues.empty());
        EXPECT_EQ(read_file(exe), payload);
        EXPECT_EQ(fs::last_write_time(root / "versions/1.0.0/data/readme.txt"), readme_at);
        EXPECT_TRUE(from_kept.of("downloading").empty());
        EXPECT_EQ(from_kept.of("linking").size(), 1u);
        write_file(dir / "release/1.0.0/game.zip", release_file);

        // A record written before the list: its executables only, as before.
        auto r = read_install_record(read_file(install_record_path(root, "1.0.0")));
        ASSERT_TRUE(r);
        r->extracted_files.clear();
        write_file(install_record_path(root, "1.0.0"), write_install_record(*r));
        EXPECT_EQ(read_file(install_record_path(root, "1.0.0")).find("extracted_files"), std::string::npos);
        auto old = verify_version(root, "1.0.0");
        ASSERT_TRUE(old);
        EXPECT_TRUE(old->ok);
        EXPECT_EQ(old->checked_files, 1u);
    }
}

// An archive's own file under the record's name is replaced by the record at the commit, so
// it is no extracted file to check.
TEST_F(InstallTest, AnArchivesOwnRecordFileIsNotListed) {
    qh::testing::write_zip(dir / "release/1.0.0/game.zip",
                           {{.name = "bin/game.exe", .data = "exe"}, {.name = ".install.json", .data = "{}"}});
    archive_bytes = read_file(dir / "release/1.0.0/game.zip");
    Sha256 h;
    h.update(archive_bytes);
    sha = h.finish_hex();
    write_manifest(sha);
    Events ev;
    ASSERT_TRUE(install(ev));
    auto loaded = load_install_record(root, "1.0.0");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->record.extracted_files.size(), 1u);
    EXPECT_EQ(loaded->record.extracted_files[0].path, "bin/game.exe");
    auto report = verify_version(root, "1.0.0");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok);
}

// Extraction counts the bytes it has written as it goes, so the bar moves through a long
// one: a single-entry 7z (one solid stream) and a zip of one large entry both send
// "extracting" events between the first and the last, rising, with the total they end on.
TEST_F(InstallTest, ExtractingEventsCountTheBytesWrittenAsTheyGo) {
    ASSERT_TRUE(qh::testing::run("command -v 7zz >/dev/null 2>&1") == 0) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    std::string big(24u << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(big.data() + i, &x, 8);
    }
    write_file(dir / "src7z/bin/game.exe", big);
    ASSERT_EQ(qh::testing::run("cd '" + (dir / "src7z").string() + "' && 7zz a -t7z -bso0 -bsp0 '" +
                               (dir / "one.7z").string() + "' . >/dev/null 2>&1"),
              0);
    qh::testing::write_zip(dir / "one.zip", {{.name = "bin/game.exe", .data = big, .deflate = true}});
    for (const char* archive : {"one.7z", "one.zip"}) {
        SCOPED_TRACE(archive);
        fs::remove_all(root / "versions/1.0.0");
        fs::copy_file(dir / archive, dir / "release/1.0.0/game.zip", fs::copy_options::overwrite_existing);
        archive_bytes = read_file(dir / "release/1.0.0/game.zip");
        Sha256 h;
        h.update(archive_bytes);
        sha = h.finish_hex();
        write_manifest(sha);
        Events ev;
        ASSERT_TRUE(install_version(root, *client, cancels, data_size, "1.0.0", ev.sink(),
                                    {.progress_interval = std::chrono::milliseconds(1)}));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const auto& e : ev.all())
            if (e["type"] == "extracting") seen.emplace_back(e["file_index"].get<std::uint64_t>(), e["total"].get<std::uint64_t>());
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front(), std::pair(std::uint64_t{0}, std::uint64_t{big.size()}));
        EXPECT_EQ(seen.back(), std::pair(std::uint64_t{big.size()}, std::uint64_t{big.size()}));
        std::size_t between = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].second, big.size());
            EXPECT_GE(seen[i].first, seen[i - 1].first);
            if (seen[i].first > 0 && seen[i].first < big.size()) ++between;
        }
        EXPECT_GE(between, 1u);
        EXPECT_EQ(read_file(root / "versions/1.0.0/bin/game.exe"), big);
    }
}

}  // namespace
