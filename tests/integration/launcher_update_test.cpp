#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "maintenance/launcher_update.hpp"
#include "net/sha256.hpp"
#include "unit/command/fake_app.hpp"
#include "log/log_capture.hpp"
#include "release_fixture.hpp"
#include "support/wait_until.hpp"
#include "upkeep/sweep.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::wait_until;

const std::string kSha(64, 'a');

Json manifest_with(std::optional<Json> launcher) {
    Json m = Json::parse(R"({
      "schema_version": 1,
      "product": {"id": "quillhaven", "name": "Quillhaven"},
      "generated_at": "2026-12-16T00:00:00Z",
      "versions": [{"version": "1.0.0", "channel": "qa", "released_at": "2026-12-01T00:00:00Z",
                    "platforms": {"windows-x86_64": {"file": "1.0.0/game.zip", "size_bytes": 1,
                                                     "sha256": ")" + std::string(64, 'c') + R"(",
                                                     "client_exe": "bin/quillhaven-client"}}}]
    })");
    if (launcher) m["launcher"] = *launcher;
    return m;
}

Json launcher_block(const std::string& version, const std::string& sha = kSha, std::uint64_t size = 1536,
                    const std::string& key = "windows-x86_64", const std::string& file = "launcher/setup") {
    return Json{{"latest_version", version}, {"platforms", {{key, {{"file", file}, {"size_bytes", size}, {"sha256", sha}}}}}};
}

TEST(LauncherUpdateEvaluation, OffersOnlyANewerLauncherForThePlatform) {
    const auto base = *Url::parse("https://releases.example/tooling/releases/");
    const struct {
        const char* what;
        std::string body;
        std::optional<std::string> offered;  // latest_version of the offer
        const char* log;                     // a line the decision logs
    } cases[] = {
        {"same version", manifest_with(launcher_block("0.7.0")).dump(), std::nullopt, "latest 0.7.0 is not newer than current 0.7.0"},
        {"older", manifest_with(launcher_block("0.6.9")).dump(), std::nullopt, "latest 0.6.9 is not newer than current 0.7.0"},
        {"pre-release of the same", manifest_with(launcher_block("0.7.0-rc.1")).dump(), std::nullopt, "is not newer"},
        {"build metadata breaks the tie", manifest_with(launcher_block("0.7.0+build.5")).dump(), "0.7.0+build.5", nullptr},
        {"newer", manifest_with(launcher_block("0.8.0")).dump(), "0.8.0", nullptr},
        {"newer pre-release", manifest_with(launcher_block("0.8.0-rc.1")).dump(), "0.8.0-rc.1", nullptr},
        {"no entry for the platform", manifest_with(launcher_block("0.7.1", kSha, 1, "linux-x86_64")).dump(), std::nullopt,
         "no `windows-x86_64` artifact in manifest's launcher block"},
        {"no launcher block", manifest_with(std::nullopt).dump(), std::nullopt, "manifest has no `launcher` block"},
        {"invalid body", "{\"schema_version\": 1", std::nullopt, "launcher-update: manifest parse/validate failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::LogCapture capture("trace");
        auto r = evaluate_launcher_update(c.body, base, "0.7.0");
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(r->has_value(), c.offered.has_value());
        if (c.offered) {
            EXPECT_EQ((*r)->latest_version, *c.offered);
            EXPECT_EQ((*r)->current_version, "0.7.0");
            EXPECT_EQ((*r)->download_url, "https://releases.example/tooling/releases/launcher/setup");
            EXPECT_EQ(to_json(**r).dump(),
                      "{\"current_version\":\"0.7.0\",\"latest_version\":\"" + *c.offered +
                          "\",\"download_url\":\"https://releases.example/tooling/releases/launcher/setup\","
                          "\"size_bytes\":1536,\"sha256\":\"" + kSha + "\"}");
        }
        if (c.log) {
            EXPECT_EQ(capture.count(c.log), 1u);
        }
    }
}

TEST(LauncherUpdateEvaluation, ThePagesCopyOfTheOfferCarriesNoCredentials) {
    const auto base = *Url::parse("https://tester:S3cretPass@releases.example/tooling/releases/");
    Json m = manifest_with(launcher_block("0.8.0"));
    const std::pair<std::string, std::string> cases[] = {
        {"launcher/setup", "https://***@releases.example/tooling/releases/launcher/setup"},
        {"https://u:pw@cdn.example/setup?signature=S&v=2", "https://***@cdn.example/setup?signature=***&v=2"},
    };
    for (const auto& [file, shown] : cases) {
        m["launcher"]["platforms"]["windows-x86_64"]["file"] = file;
        auto r = evaluate_launcher_update(m.dump(), base, "0.7.0");
        ASSERT_TRUE(r && r->has_value());
        // The download itself needs them.
        const std::string& url = (*r)->download_url;
        EXPECT_TRUE(url.find(":S3cretPass@") != std::string::npos || url.find(":pw@") != std::string::npos) << url;
        EXPECT_EQ(to_json(**r)["download_url"], shown);
        EXPECT_EQ(to_json(**r).dump().find("S3cretPass"), std::string::npos);
    }
}

TEST(LauncherUpdateEvaluation, APlainHttpBaseOffersNothingEvenWithAnHttpsInstaller) {
    const auto base = *Url::parse("http://releases.example/releases/");
    log::LogCapture capture("warn");
    Json m = manifest_with(launcher_block("0.8.0", kSha, 1, "windows-x86_64", "https://cdn.example/setup"));
    m["versions"][0]["platforms"]["windows-x86_64"]["file"] = "https://cdn.example/game.zip";
    auto r = evaluate_launcher_update(m.dump(), base, "0.7.0");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(capture.count("launcher-update: the manifest base URL is not https; no update is offered"), 1u);
}

class LauncherUpdate : public testing::ReleaseFixture {
protected:
    void SetUp() override {
        ReleaseFixture::SetUp();
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(locks_dir(root()));
        auto lock = try_lock_file(locks_dir(root()) / "launcher.lock");
        ASSERT_TRUE(lock);
        slot.file = std::move(*lock);
        set_base_url(server->base_url());
    }
    void TearDown() override {
        ReleaseFixture::TearDown();
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::path root() const { return dir / "data/com.quillhaven.launcher"; }
    AppPaths paths() const { return AppPaths{root()}; }
    void set_base_url(const std::string& url) {
        testing::write_file(settings_path(root()), Json{{"manifest_base_url", url}}.dump());
    }
    void publish(const Json& manifest) { testing::write_file(dir / "release/manifest.json", manifest.dump()); }
    // A stand-in installer that notes its arguments; published with its real digest unless told.
    std::string publish_installer(const std::string& version = "0.8.0", std::optional<std::string> sha = std::nullopt) {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + marker().string() + ".tmp'\nmv '" +
                                   marker().string() + ".tmp' '" + marker().string() + "'\n";
        testing::write_file(dir / "release/launcher/setup", script);
        const std::string digest = *sha256_file(dir / "release/launcher/setup");
        publish(manifest_with(launcher_block(version, sha.value_or(digest), script.size())));
        return digest;
    }
    fs::path marker() const { return dir / "installer-ran"; }
    std::vector<fs::path> private_dirs() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir / "run"))
            if (e.path().filename().string().starts_with("quillhaven-launcher-update-")) out.push_back(e.path());
        return out;
    }
    bool lock_free() {
        auto other = try_lock_file(locks_dir(root()) / "launcher.lock");
        return other.has_value();
    }
    Status apply(const fs::path& exe) { return apply_launcher_update_from(app, paths(), *client, slot, exe); }

    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    LauncherLockSlot slot;
};

TEST_F(LauncherUpdate, TheCheckFallsBackToTheCacheOnlyWhenTheServerGivesNoUsableAnswer) {
    const std::string cached_08 = manifest_with(launcher_block("0.8.0")).dump();
    const struct {
        const char* what;
        bool server_up;
        bool status_500;
        std::optional<std::string> fresh;   // what the server publishes
        std::optional<std::string> cached;  // the cache file
        std::optional<std::string> offered;
    } cases[] = {
        {"server down, cached 0.8.0", false, false, std::nullopt, cached_08, "0.8.0"},
        {"server down, no cache", false, false, std::nullopt, std::nullopt, std::nullopt},
        {"server 500, cached 0.8.0", true, true, std::nullopt, cached_08, "0.8.0"},
        {"fresh 0.9.0 wins over the cache", true, false, manifest_with(launcher_block("0.9.0")).dump(), cached_08, "0.9.0"},
        {"an invalid fresh body is not replaced by the cache", true, false, "{ not json", cached_08, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cached_manifest_path(root()));
        if (c.cached) testing::write_file(cached_manifest_path(root()), *c.cached);
        if (c.fresh) testing::write_file(dir / "release/manifest.json", *c.fresh);
        server->clear_faults();
        if (c.status_500) server->set_faults({.status_500 = true});
        set_base_url(c.server_up ? server->base_url() : "https://127.0.0.1:9/tooling/releases/");
        auto r = check_launcher_update(paths(), *client);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(r->has_value(), c.offered.has_value());
        if (c.offered) {
            EXPECT_EQ((*r)->latest_version, *c.offered);
        }
        // The check never writes the cache.
        EXPECT_EQ(fs::exists(cached_manifest_path(root())), c.cached.has_value());
        if (c.cached) {
            EXPECT_EQ(testing::read_file(cached_manifest_path(root())), *c.cached);
        }
    }
    // The request is a plain GET.
    for (const auto& req : server->requests()) EXPECT_FALSE(req.if_none_match);
}

TEST_F(LauncherUpdate, AnInvalidBaseUrlIsAUrlError) {
    set_base_url("not a url");
    auto bad = check_launcher_update(paths(), *client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Url);
}

TEST_F(LauncherUpdate, NothingOnOfferMeansNothingDownloadedAndTheLockHeld) {
    publish(manifest_with(launcher_block("0.7.0")));
    auto r = apply(dir / "app/quillhaven-launcher");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no launcher update available");
    EXPECT_TRUE(slot.file);
    EXPECT_FALSE(lock_free());
    EXPECT_TRUE(private_dirs().empty());
    EXPECT_FALSE(slot.updating.load());
}

TEST_F(LauncherUpdate, ADigestMismatchLeavesNoInstallerAndStartsNothing) {
    publish_installer("0.8.0", std::string(64, 'b'));
    auto r = apply(dir / "app/quillhaven-launcher");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed);
    EXPECT_TRUE(r.error().display().starts_with("Integrity check failed: expected " + std::string(64, 'b') + ", got "));
    EXPECT_TRUE(private_dirs().empty());
    EXPECT_FALSE(lock_free());
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(app->exit_code.load(), -1);
    EXPECT_FALSE(slot.updating.load());
}

TEST_F(LauncherUpdate, APlainHttpManifestIsRefused) {
    // A plain http release server that names an https installer.
    httplib::Server plain;
    Json m = manifest_with(launcher_block("0.8.0", kSha, 1, "windows-x86_64", server->base_url() + "launcher/setup"));
    m["versions"][0]["platforms"]["windows-x86_64"]["file"] = server->base_url() + "1.0.0/game.zip";
    const std::string body = m.dump();
    plain.Get("/releases/manifest.json",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    const int port = plain.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { plain.listen_after_bind(); });
    set_base_url("http://127.0.0.1:" + std::to_string(port) + "/releases/");
    // The check offers only what apply would carry out: nothing, so no banner to press.
    log::LogCapture capture("warn");
    auto offered = check_launcher_update(paths(), *client);
    auto r = apply(dir / "app/quillhaven-launcher");
    plain.stop();
    serving.join();
    ASSERT_TRUE(offered) << offered.error().display();
    EXPECT_FALSE(offered->has_value());
    EXPECT_EQ(capture.count("launcher-update: the manifest base URL is not https; no update is offered"), 2u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no launcher update available");
    EXPECT_TRUE(slot.file);
    EXPECT_TRUE(private_dirs().empty());
}

TEST_F(LauncherUpdate, EarlierUpdateFoldersOfThisUserGoAtStartAndBeforeADownload) {
    const fs::path run = dir / "run";
    testing::write_file(dir / "outside/precious", "keep me");
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool goes;
    } cases[] = {
        {"quillhaven-launcher-update-Ab12Cd", [](const fs::path& p) {
             testing::write_file(p / "QuillhavenLauncher-0.8.0-setup", "old installer");
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
         }, true},
        {"quillhaven-launcher-update-open00", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                             fs::perm_options::replace);
         }, false},
        {"quillhaven-launcher-update-other0", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }, false},
        {"quillhaven-launcher-update-link00", [this](const fs::path& p) {
             fs::create_directory_symlink(dir / "outside", p);
         }, false},
        {"quillhaven-launcher-update-file00", [](const fs::path& p) { testing::write_file(p, "x"); }, false},
        {"quillhaven-launcher-update-longer-name", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
         }, false},
        {"someone-else-Ab12Cd", [](const fs::path& p) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
         }, false},
    };
    for (const auto& c : cases) c.make(run / c.name);

    run_startup_sweep(root());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(run / c.name)), !c.goes) << c.name;
    EXPECT_EQ(testing::read_file(dir / "outside/precious"), "keep me");

    // The next update removes the folder of the one before.
    cases[0].make(run / cases[0].name);
    publish_installer();
    ASSERT_TRUE(apply(dir / "app/quillhaven-launcher"));
    EXPECT_FALSE(fs::exists(run / cases[0].name));
    EXPECT_TRUE(fs::exists(run / cases[1].name));
    // The stand-in installer and the exit run on: both done before the folder goes.
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker()); }));
    EXPECT_TRUE(wait_until([&] { return app->exit_code.load() != -1; }));
}

TEST_F(LauncherUpdate, ASuccessfulApplyFreesTheLockStartsTheInstallerAndSchedulesRelaunchAndExit) {
    publish_installer();
    // The executable the relaunch script starts again: it notes that it ran.
    const fs::path exe = dir / "app/quillhaven-launcher";
    testing::write_file(exe, "#!/bin/sh\ntouch '" + (dir / "relaunched").string() + "'\n");
    fs::permissions(exe, fs::perms::owner_all);

    log::LogCapture capture("info");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(apply(exe));
    EXPECT_FALSE(slot.file);
    EXPECT_TRUE(lock_free());  // at once, before the exit
    EXPECT_EQ(app->exit_code.load(), -1);

    ASSERT_TRUE(wait_until([&] { return fs::exists(marker()); }));
    EXPECT_EQ(testing::read_file(marker()), "/S\n");
    const auto dirs = private_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path installer = dirs[0] / "QuillhavenLauncher-0.8.0-setup";
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<fs::path> scripts;
    for (const auto& e : fs::directory_iterator(dirs[0]))
        if (e.path().filename().string().starts_with("qh_launcher_relaunch_")) scripts.push_back(e.path());
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(testing::read_file(scripts[0]), relaunch_script_text());
    // The path travels as an argument, never in the script's text.
    EXPECT_EQ(testing::read_file(scripts[0]).find(exe.string()), std::string::npos);

    ASSERT_TRUE(wait_until([&] { return app->exit_code.load() != -1; }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(app->exit_code.load(), 0);
    EXPECT_GE(waited, 490ms);
    EXPECT_EQ(capture.count("launcher update spawned; scheduling relaunch and exiting from=0.7.0 to=0.8.0"), 1u);
    EXPECT_EQ(capture.count("downloading launcher update url=" + server->base_url() + "launcher/setup dest=" +
                            installer.string()), 1u);

    // About 6 s later the script starts the launcher again and removes itself.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "relaunched"); }, 12s));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(scripts[0]); }));

    // Once an installer runs, the launcher is on its way out: no second one.
    auto again = apply(exe);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "launcher update already in progress");
}

TEST_F(LauncherUpdate, TheApplyReportsTheDownloadAsItGoesThenTheCheck) {
    publish_installer();
    const fs::path exe = dir / "app/quillhaven-launcher";
    testing::write_file(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    const std::uint64_t size = fs::file_size(dir / "release/launcher/setup");

    ASSERT_TRUE(apply_launcher_update_from(app, paths(), *client, slot, exe, ChannelRef(app, 5)));
    ASSERT_TRUE(wait_until([&] { return app->exit_code.load() != -1; }));
    std::vector<std::string> seen;
    for (const auto& [id, message] : app->channel_messages) {
        EXPECT_EQ(id, 5u);
        seen.push_back(message.dump());
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), R"({"type":"verifying"})");
    EXPECT_EQ(seen[seen.size() - 2],
              fmt::format(R"({{"type":"downloading","downloaded":{},"total":{}}})", size, size));
}

TEST_F(LauncherUpdate, ASecondApplyWhileOneRunsIsRefused) {
    publish_installer();
    // The installer's body stalls for a moment, so the first apply is still downloading.
    server->set_faults({.path_contains = "launcher/setup", .times = 1, .stall_after = 10, .stall_seconds = 1.5});
    const fs::path exe = dir / "app/none";
    auto first = std::async(std::launch::async, [&] { return apply(exe); });
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : server->requests())
            if (r.path.find("launcher/setup") != std::string::npos) return true;
        return false;
    }));
    auto second = apply(exe);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "launcher update already in progress");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(private_dirs().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker()); }));
}

TEST_F(LauncherUpdate, TheCommandsAnswerThroughTheDispatch) {
    publish(manifest_with(launcher_block("0.9.1")));
    app->state().manage(std::make_shared<AppPaths>(paths()));
    app->state().manage(client);
    auto answer = testing::invoke(app, "check_launcher_update");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value["latest_version"], "0.9.1");
    publish(manifest_with(std::nullopt));
    EXPECT_TRUE(testing::invoke(app, "check_launcher_update").value.is_null());
    app->state().manage(std::make_shared<LauncherLockSlot>());
    auto applied = testing::invoke(app, "apply_launcher_update");
    ASSERT_FALSE(applied.resolved);
    EXPECT_EQ(applied.value["message"], "no launcher update available");
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// The installer is held to its published size: an answer announcing more, or a body running
// past it, ends the update with IntegrityFailed, nothing kept and nothing started.
TEST_F(LauncherUpdate, AnInstallerLargerThanItsPublishedSizeIsRefused) {
    struct Case {
        const char* what;
        std::int64_t size_shift;  // published size against the real one
        testing::Faults faults;
    };
    const Case cases[] = {
        {"1 TiB Content-Length", 0, testing::Faults{.path_contains = "setup", .content_length = 1ULL << 40}},
        {"endless body", 0, testing::Faults{.path_contains = "setup", .endless = true}},
        {"one byte more than published", -1, testing::Faults{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string digest = publish_installer();
        const auto real = fs::file_size(dir / "release/launcher/setup");
        publish(manifest_with(launcher_block("0.8.0", digest, static_cast<std::uint64_t>(static_cast<std::int64_t>(real) + c.size_shift))));
        server->set_faults(c.faults);
        auto r = apply(dir / "app/quillhaven-launcher");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed) << r.error().display();
        EXPECT_TRUE(private_dirs().empty());
        EXPECT_FALSE(lock_free());
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(slot.updating.load());
        server->clear_faults();
    }
}

// An installer its folder's disk cannot hold above the margin is refused before its first
// byte, by its published size or by the answer's length, and nothing is left or started.
TEST_F(LauncherUpdate, AnInstallerThatCannotFitIsRefusedBeforeItsFirstByte) {
    constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    struct Case {
        const char* what;
        std::optional<std::uint64_t> published;  // none: the real size
        testing::Faults faults;
        std::uint64_t above_margin;
        std::string needs;
    };
    const Case cases[] = {
        {"its published size", std::nullopt, testing::Faults{}, 0, "needs 1 MiB, 1024 MiB free on "},
        {"a declared 2^62 bytes", 1ULL << 62,
         testing::Faults{.path_contains = "setup", .content_length = 1ULL << 62, .endless = true}, 10 * kMiB,
         "needs 4398046511104 MiB, 1034 MiB free on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string digest = publish_installer();
        if (c.published) publish(manifest_with(launcher_block("0.8.0", digest, *c.published)));
        server->set_faults(c.faults);
        std::vector<fs::path> asked;
        auto probe = [&](const fs::path& p) -> Result<DiskSpace> {
            asked.push_back(p);
            return DiskSpace{kGiB + c.above_margin, 100 * kGiB};
        };
        auto r = apply_launcher_update_from(app, paths(), *client, slot, dir / "app/quillhaven-launcher", {}, probe);
        server->clear_faults();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().parent_path(), dir / "run");
        EXPECT_NE(r.error().text().find(c.needs + asked.front().string() + ", and 1024 MiB must stay free"), std::string::npos)
            << r.error().text();
        EXPECT_TRUE(private_dirs().empty());
        EXPECT_FALSE(lock_free());
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(slot.updating.load());
    }
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// An installer that cannot be started (a noexec temporary folder, or no program at all)
// leaves the launcher as it was: lock held again, the installer's folder gone.
TEST_F(LauncherUpdate, AnInstallerThatCannotStartGivesTheLockBack) {
    testing::write_file(dir / "release/launcher/setup", std::string("\x7f" "not a program\n"));
    publish(manifest_with(launcher_block("0.8.0", *sha256_file(dir / "release/launcher/setup"),
                                         fs::file_size(dir / "release/launcher/setup"))));
    auto r = apply(dir / "app/quillhaven-launcher");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(r.error().display().starts_with("spawn installer: ")) << r.error().display();
    EXPECT_FALSE(lock_free());
    EXPECT_TRUE(slot.file.has_value());
    EXPECT_TRUE(private_dirs().empty());
    EXPECT_FALSE(slot.updating.load());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(app->exit_code.load(), -1);
}

}  // namespace
}  // namespace qh
