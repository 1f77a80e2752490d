/*
 * Starts real processes through launch_version from a version folder built by hand, with a small
 * test client as the game. The fixture writes the install record, game files and settings, and the
 * client writes a report with its pid, arguments and working folder that the tests read back. A
 * started game is followed until it has left the RunningGames table and its pid file is gone,
 * because the same version is refused until then. On this rest the tests of the checks and their
 * order, the arguments, the kept end of a game, the install lock, racing launches and the commands
 * of the dispatcher.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "games/launch.hpp"
#include "game_client/game_client_fixture.hpp"
#include "unit/command/fake_app.hpp"
#include "log/log_capture.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qh::testing::eventually;

constexpr const char* kVersion = "1.0.0";

// A data root with one version folder laid out as an install leaves it.
class LaunchTest : public ::testing::Test {
public:
    void SetUp() override {
        // Only the folder for running games is made here. The version and settings folders stay
        // missing until a test creates them, so their absence can be tested.
        fs::create_directories(running_dir(root_));
        paths_ = std::make_shared<AppPaths>(AppPaths{root_});
        running_ = std::make_shared<RunningGames>();
        record_ = root_ / "game-record.json";
        // By default the client writes its report and ends at once. Tests that need a live game
        // configure it again with 60000.
        qh::testing::configure_game_client(record_, 0);
    }

    fs::path dir() const { return version_dir(root_, kVersion); }
    // The client at bin/Quillhaven and a record naming it, with `files` and `server_exe` as given.
    void install(json files = nullptr, json server_exe = nullptr, std::string client = "bin\\Quillhaven") {
        // The client lands here whatever client says, so a case with another name gets a record
        // that points to a bad or missing file. The default name uses a backslash, so each
        // ordinary launch also has to translate the separator.
        qh::testing::install_game_client(dir() / "bin" / "Quillhaven");
        json record = {{"version", kVersion},
                       {"platform", "windows-x86_64"},
                       {"sha256", std::string(64, 'a')},
                       {"installed_at", "2025-01-02T03:04:05Z"},
                       {"source_url", "https://releases.example/q-1.0.0.zip"},
                       {"client_exe", client},
                       {"server_exe", server_exe}};
        // A null files leaves the key out of the record, whereas a null server_exe is written as a
        // JSON null.
        if (!files.is_null()) record["files"] = files;
        write_record(record.dump(2));
    }
    // Takes raw text so that a test can also write a record with fields missing.
    void write_record(const std::string& text) {
        fs::create_directories(dir());
        std::ofstream(dir() / ".install.json", std::ios::binary) << text;
    }
    // Only the size of the content counts: the records in these tests give "h" as the digest, and
    // the launch still succeeds when the sizes agree.
    void put_file(const std::string& rel, std::size_t size) {
        fs::create_directories((dir() / rel).parent_path());
        std::ofstream(dir() / rel, std::ios::binary) << std::string(size, 'x');
    }
    void settings(const std::string& text) {
        fs::create_directories(root_ / "config");
        std::ofstream(root_ / "config" / "settings.json", std::ios::binary) << text;
    }
    Result<std::uint32_t> launch(std::optional<std::vector<std::string>> extra = std::nullopt) {
        return launch_version(paths_, running_, kVersion, std::move(extra));
    }
    // The game's report, and the game's end with its tracking.
    json game_record() {
        // Waits for the client to write its report. Without one the test is marked failed and the
        // caller goes on with a null value.
        auto r = qh::testing::wait_for_game_record(record_);
        EXPECT_TRUE(r.has_value());
        return r.value_or(json());
    }
    // The game's end is noticed in the background, so both traces are polled. Starting the same
    // version again before this is true would be refused.
    bool game_gone() {
        return eventually([&] { return !is_version_running(*running_, kVersion); }) &&
               eventually([&] { return !fs::exists(pid_file_path(root_, kVersion)); });
    }

    // Must stay ahead of root_, whose initializer reads it; members are initialized in the order
    // of their declaration.
    qh::testing::TempDir tmp_;
    fs::path root_ = tmp_.path();
    fs::path record_;
    std::shared_ptr<AppPaths> paths_;
    std::shared_ptr<RunningGames> running_;
};

struct CheckCase {
    const char* name;
    // Prepares the fixture for one case. The fixture's members are public because these lambdas
    // reach them through a reference to the base class.
    std::function<void(LaunchTest&)> arrange;
    const char* kind;     // nullptr: the launch succeeds
    // Empty in a failing case means that the text is not compared, only the kind.
    std::string message;  // the display text the page shows
};

TEST_F(LaunchTest, ChecksInOrderWithTheirTexts) {
    const std::string corrupt = "Installed version is incomplete or corrupt: ";
    // Each case passes the checks of those before it and breaks a later one, so the expected text
    // also proves the order. The first has no version folder at all and must still be told that
    // the game is running.
    const std::vector<CheckCase> cases = {
        {"running, even with its folder gone",
         [](LaunchTest& t) {
             // The table is shared with the threads that track games, so it is changed only under
             // its mutex.
             auto guard = lock_or_recover(t.running_->mutex);
             // No process is started for this entry; it alone must be enough for the refusal.
             t.running_->games[kVersion] = RunningGame{kVersion, 4242};
         },
         "other", "version 1.0.0 is already running"},
        {"no folder", [](LaunchTest&) {}, "not_installed", "Version '1.0.0' is not installed"},
        {"a plain file for the folder",
         [](LaunchTest& t) {
             // Only the parent is created, so that the version's own name is free for a plain
             // file.
             fs::create_directories(t.dir().parent_path());
             std::ofstream(t.dir()) << "x";
         },
         "not_installed", "Version '1.0.0' is not installed"},
        {"no record", [](LaunchTest& t) { fs::create_directories(t.dir()); }, "not_installed",
         "Version '1.0.0' is not installed"},
        {"record unreadable", [](LaunchTest& t) { fs::create_directories(t.dir() / ".install.json"); }, "io",
         "I/O error: Is a directory (os error 21)"},
        {"record without client_exe",
         [](LaunchTest& t) {
             // Everything but client_exe is present, so the error can only be about that key.
             t.write_record(R"({"version":"1.0.0","platform":"windows-x86_64","sha256":"s",)"
                            R"("installed_at":"2025-01-02T03:04:05Z","source_url":"u"})");
         },
         "json", ""},
        {"client_exe climbing out", [](LaunchTest& t) { t.install(nullptr, nullptr, "..\\game.exe"); },
         "install_corrupt",
         corrupt + "invalid client_exe path \"..\\\\game.exe\": contains '..' or other special component: ..\\game.exe"},
        {"client_exe quoted with escapes",
         [](LaunchTest& t) { t.install(nullptr, nullptr, "..\\a\"b\tc\x01"); }, "install_corrupt",
         corrupt + "invalid client_exe path \"..\\\\a\\\"b\\tc\\u{1}\": contains '..' or other special component: "
                   "..\\a\"b\tc\x01"},
        {"client_exe from the root", [](LaunchTest& t) { t.install(nullptr, nullptr, "/usr/bin/env"); },
         "install_corrupt",
         corrupt + "invalid client_exe path \"/usr/bin/env\": contains '..' or other special component: /usr/bin/env"},
        {"client_exe on a drive", [](LaunchTest& t) { t.install(nullptr, nullptr, "C:\\Windows\\x.exe"); },
         "install_corrupt",
         corrupt + "invalid client_exe path \"C:\\\\Windows\\\\x.exe\": must be relative: C:\\Windows\\x.exe"},
        {"client_exe a folder", [](LaunchTest& t) { t.install(nullptr, nullptr, "bin"); }, "missing_client_exe",
         "Client executable 'bin' missing after extract"},
        {"client_exe missing", [](LaunchTest& t) { t.install(nullptr, nullptr, "bin/Other"); },
         "missing_client_exe", "Client executable 'bin/Other' missing after extract"},
        {"server_exe refused", [](LaunchTest& t) { t.install(nullptr, "srv\\..\\..\\x"); }, "install_corrupt",
         corrupt + "invalid server_exe path \"srv\\\\..\\\\..\\\\x\": contains '..' or other special component: "
                   "srv\\..\\..\\x"},
        {"file path refused",
         [](LaunchTest& t) { t.install(json::array({{{"path", "data/CON.pak"}, {"size_bytes", 1}, {"sha256", "h"}}})); },
         "install_corrupt",
         corrupt + "invalid file path \"data/CON.pak\": reserved Windows name 'CON.pak': data/CON.pak"},
        {"file missing",
         [](LaunchTest& t) { t.install(json::array({{{"path", "data\\a.pak"}, {"size_bytes", 1}, {"sha256", "h"}}})); },
         "install_corrupt", corrupt + "missing file data\\a.pak"},
        {"file a folder",
         [](LaunchTest& t) {
             // The size given is 0, yet the refusal must name the wrong type of entry and not a
             // size.
             t.install(json::array({{{"path", "data"}, {"size_bytes", 0}, {"sha256", "h"}}}));
             fs::create_directories(t.dir() / "data");
         },
         "install_corrupt", corrupt + "not a file: data"},
        {"file one byte longer",
         [](LaunchTest& t) {
             // The record says 10 and the file has 11 bytes: a longer file is refused just like a
             // shorter one.
             t.install(json::array({{{"path", "data/a.pak"}, {"size_bytes", 10}, {"sha256", "h"}}}));
             t.put_file("data/a.pak", 11);
         },
         "install_corrupt", corrupt + "size mismatch for data/a.pak: expected 10 bytes, got 11"},
        {"only the first bad file",
         [](LaunchTest& t) {
             // ok.pak matches with 3 bytes, short.pak has 4 instead of 5 and is reported, and
             // gone.pak, which is missing, is never mentioned.
             t.install(json::array({{{"path", "ok.pak"}, {"size_bytes", 3}, {"sha256", "h"}},
                                    {{"path", "short.pak"}, {"size_bytes", 5}, {"sha256", "h"}},
                                    {{"path", "gone.pak"}, {"size_bytes", 1}, {"sha256", "h"}}}));
             t.put_file("ok.pak", 3);
             t.put_file("short.pak", 4);
         },
         "install_corrupt", corrupt + "size mismatch for short.pak: expected 5 bytes, got 4"},
        {"no files, no server_exe", [](LaunchTest& t) { t.install(); }, nullptr, ""},
        {"server_exe naming no file", [](LaunchTest& t) { t.install(nullptr, "server/QuillhavenServer"); }, nullptr,
         ""},
        {"every file in order",
         [](LaunchTest& t) {
             // The client's real size is used because this entry is the executable itself. The
             // second entry has a backslash while the file is written with "/", and both must meet
             // at the same file.
             t.install(json::array({{{"path", "bin/Quillhaven"}, {"size_bytes", fs::file_size(qh::testing::game_client_binary())}, {"sha256", "h"}},
                                    {{"path", "data\\a.pak"}, {"size_bytes", 7}, {"sha256", "h"}}}));
             t.put_file("data/a.pak", 7);
         },
         nullptr, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "versions");
        // An old report would satisfy the wait in game_record at once, with the pid of an earlier
        // case.
        fs::remove(record_);
        {
            // The guard ends with this block. The first case locks the same mutex in arrange and
            // would wait forever if it were still held.
            auto guard = lock_or_recover(running_->mutex);
            running_->games.clear();
        }
        c.arrange(*this);
        const auto result = launch();
        // One of the successes names a server_exe that does not exist: its path is validated, but
        // the file is not required for a launch.
        if (!c.kind) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // The pid returned is the client's own, so no shell or helper process stands between
            // the launcher and the game.
            EXPECT_EQ(game_record()["pid"], *result);
            // Waits for the end before the next pass deletes the folder the game runs from.
            EXPECT_TRUE(game_gone());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().display(), c.message);
        }
        // The wording of a parse error is left open, but it has to name the missing key.
        if (std::string(c.kind) == "json") {
            EXPECT_NE(result.error().display().find("client_exe"), std::string::npos);
        }
        // A refusal starts nothing, writes nothing and leaves no claim behind.
        EXPECT_FALSE(fs::exists(record_));
        EXPECT_FALSE(fs::exists(pid_file_path(root_, kVersion)));
        // True for all cases except the one whose name starts with "running": its hand-made entry
        // is still in the table, so the version rightly counts as running.
        if (std::string(c.name).rfind("running", 0) != 0) {
            EXPECT_FALSE(is_version_running(*running_, kVersion));
            // A new claim has to succeed, which shows that the refused launch gave its own back.
            EXPECT_TRUE(claim_launch(*running_, kVersion).has_value());
        }
    }
}

struct ArgsCase {
    const char* name;
    // The raw text of the file, so it may also be something that does not parse.
    std::optional<std::string> settings;  // none: no settings file
    std::optional<std::vector<std::string>> extra;
    json expected;
};

TEST_F(LaunchTest, GameArgumentsFollowSteamSettingAndExtraArgs) {
    install();
    // "--no-steam" appears only when the settings turn Steam off, and it precedes the extras. A
    // missing or unparsable file counts as Steam on. The extras must arrive one by one, including
    // the empty string and a second "--no-steam", with nothing split, expanded or dropped.
    const std::vector<ArgsCase> cases = {
        {"steam, no extras", R"({"use_steam": true})", std::nullopt, json::array()},
        {"no steam, one extra", R"({"use_steam": false})", std::vector<std::string>{"-windowed"},
         json::array({"--no-steam", "-windowed"})},
        {"no settings file", std::nullopt, std::nullopt, json::array()},
        {"settings that do not parse", "{not json", std::nullopt, json::array()},
        {"extras kept apart and unchanged", R"({"use_steam": false})",
         std::vector<std::string>{"two words", "$(touch pwned)", "; rm -rf /", "", "--no-steam"},
         json::array({"--no-steam", "two words", "$(touch pwned)", "; rm -rf /", "", "--no-steam"})},
        {"empty extras", R"({"use_steam": true})", std::vector<std::string>{}, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the settings of the previous case, so a case without any really has no file.
        fs::remove_all(root_ / "config");
        fs::remove(record_);
        if (c.settings) settings(*c.settings);
        const auto pid = launch(c.extra);
        ASSERT_TRUE(pid.has_value()) << pid.error().display();
        const json r = game_record();
        EXPECT_EQ(r["args"], c.expected);
        // The game runs in the folder of its executable, not in the version's root. The path is
        // made canonical because a process sees its working folder with links resolved.
        EXPECT_EQ(r["cwd"], fs::canonical(dir() / "bin").string());
        // Had a shell expanded "$(touch pwned)", the file would have appeared here, in the game's
        // working folder.
        EXPECT_FALSE(fs::exists(dir() / "bin" / "pwned"));
        EXPECT_TRUE(game_gone());
    }
}

TEST_F(LaunchTest, UnreadableSettingsFailTheLaunch) {
    install();
    // A folder in the file's place cannot be read. Unlike a missing or unparsable file, this is
    // not covered by defaults and must stop the launch.
    fs::create_directories(root_ / "config" / "settings.json");
    const auto pid = launch();
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().code(), "io");
    EXPECT_FALSE(fs::exists(record_));
    // The failure comes without a game, so the version may not stay marked as running.
    EXPECT_FALSE(is_version_running(*running_, kVersion));
}

TEST_F(LaunchTest, RunningGameIsListedRefusedAgainAndForgottenAfterExit) {
    install();
    qh::testing::configure_game_client(record_, 60000);
    const auto pid = launch();
    ASSERT_TRUE(pid.has_value()) << pid.error().display();
    // Waiting for the report also makes sure that the client is up before it is signalled below.
    EXPECT_EQ(game_record()["pid"], *pid);

    EXPECT_TRUE(is_running(running_, kVersion));
    EXPECT_FALSE(is_running(running_, "9.9.9"));
    // ordered_json keeps the keys in their order, so version has to come before pid.
    EXPECT_EQ(list_running(running_), nlohmann::ordered_json::parse(fmt::format(R"([{{"version":"1.0.0","pid":{}}}])", *pid)));
    std::ifstream in(pid_file_path(root_, kVersion), std::ios::binary);
    // The file holds the decimal pid and nothing else, not even a newline.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(*pid));

    const auto again = launch();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "version 1.0.0 is already running");

    // The game is ended from outside, as by a user, and the launcher has to notice by itself.
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
    EXPECT_TRUE(game_gone());
    EXPECT_FALSE(is_running(running_, kVersion));
    EXPECT_EQ(list_running(running_), nlohmann::ordered_json::array());
}

// The page tells a game that could not start by its end: the code, or the signal, and how long it ran.
TEST_F(LaunchTest, GameEndIsKeptWithItsCodeOrSignal) {
    install();
    // Before any game of the version has ended, the answer is null and not an error.
    EXPECT_TRUE(game_exit(running_, kVersion).is_null());

    // The third argument is the code the client exits with.
    qh::testing::configure_game_client(record_, 0, 3);
    const auto early = launch();
    ASSERT_TRUE(early.has_value()) << early.error().display();
    EXPECT_TRUE(game_gone());
    auto ended = game_exit(running_, kVersion);
    EXPECT_EQ(ended["version"], kVersion);
    EXPECT_EQ(ended["pid"], *early);
    EXPECT_EQ(ended["status"], "exit code 3");
    EXPECT_EQ(ended["code"], 3);
    // Only the type is checked, as the duration differs from run to run.
    EXPECT_TRUE(ended["ran_ms"].is_number_unsigned());
    EXPECT_TRUE(game_exit(running_, "9.9.9").is_null());

    // The latest end of the version answers, not the first.
    fs::remove(record_);
    qh::testing::configure_game_client(record_, 60000);
    const auto killed = launch();
    ASSERT_TRUE(killed.has_value()) << killed.error().display();
    EXPECT_EQ(game_record()["pid"], *killed);
    // A start does not touch the kept end: while the second game runs, the first one's end is
    // still the answer.
    EXPECT_EQ(game_exit(running_, kVersion)["pid"], *early);
    // SIGKILL cannot be caught, so the client has no chance to turn it into an exit code, and code
    // has to be null.
    ASSERT_EQ(::kill(static_cast<pid_t>(*killed), SIGKILL), 0);
    EXPECT_TRUE(game_gone());
    ended = game_exit(running_, kVersion);
    EXPECT_EQ(ended["pid"], *killed);
    EXPECT_EQ(ended["status"], "signal 9");
    EXPECT_TRUE(ended["code"].is_null());
}

TEST_F(LaunchTest, RefusedWhileTheVersionIsInstalledRepairedOrDeleted) {
    install();
    const std::pair<VersionWork, const char*> cases[] = {
        {VersionWork::Install, "1.0.0 is being installed"},
        {VersionWork::Repair, "1.0.0 is being repaired"},
        {VersionWork::Delete, "1.0.0 is being deleted"},
    };
    for (const auto& [work, text] : cases) {
        // Released at the end of each pass, so the next case can hold the version for other work.
        auto held = hold_version(root_, kVersion, work);
        ASSERT_TRUE(held);
        const auto r = launch();
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyLocked);
        EXPECT_EQ(r.error().display(), text);
        EXPECT_FALSE(is_running(running_, kVersion));
    }
    // Held by a launcher this one does not know.
    {
        // Takes the bare file lock without saying what it is for, so the launch can only answer
        // with the general text.
        auto other = try_lock_file(install_lock_path(root_, kVersion));
        ASSERT_TRUE(other);
        const auto r = launch();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Launcher locked by another instance");
    }
    // Free again: the game starts, and the lock is not kept while it runs.
    qh::testing::configure_game_client(record_, 60000);
    const auto pid = launch();
    ASSERT_TRUE(pid.has_value()) << pid.error().display();
    // Succeeds while the game still runs: the version's lock covers the launch only. The hold is a
    // temporary and ends with the statement.
    EXPECT_TRUE(try_hold_version(root_, kVersion, VersionWork::Repair));
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
    EXPECT_TRUE(game_gone());
}

TEST_F(LaunchTest, OverlappingLaunchesStartOneGame) {
    install();
    qh::testing::configure_game_client(record_, 60000);
    constexpr int kLaunches = 8;
    // Keeps the threads spinning until all of them exist, so that the launches overlap instead of
    // following one another.
    std::atomic<bool> go{false};
    // Declared after go and so destroyed before it. The futures wait for their threads, which
    // therefore never read a dead flag.
    std::vector<std::future<Result<std::uint32_t>>> results;
    for (int i = 0; i < kLaunches; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            while (!go.load()) std::this_thread::yield();
            return launch();
        }));
    }
    go = true;
    int started = 0;
    std::uint32_t pid = 0;
    for (auto& f : results) {
        auto r = f.get();
        if (r) {
            ++started;
            pid = *r;
        } else {
            // A loser gets the same refusal as a launch long after the start, not an error about
            // the race.
            EXPECT_EQ(r.error().display(), "version 1.0.0 is already running");
        }
    }
    // Stops here when nothing was started, because pid would still be 0 and kill would signal the
    // test's own process group.
    ASSERT_EQ(started, 1);
    EXPECT_EQ(list_running(running_).size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    EXPECT_TRUE(game_gone());
}

TEST_F(LaunchTest, CommandsThroughTheDispatcher) {
    auto app = std::make_shared<qh::testing::FakeApp>();
    // The app shares the fixture's objects, so game_gone sees the games that are started through
    // commands.
    app->state().manage(paths_);
    app->state().manage(running_);
    install();
    settings(R"({"use_steam": false})");
    qh::testing::configure_game_client(record_, 60000);

    auto listed = qh::testing::invoke(app, "list_running");
    ASSERT_TRUE(listed.resolved);
    EXPECT_EQ(listed.value.dump(), "[]");
    auto never = qh::testing::invoke(app, "is_running", {{"version", "0.0.1"}});
    ASSERT_TRUE(never.resolved);
    EXPECT_EQ(never.value, false);

    auto no_version = qh::testing::invoke(app, "launch_version", json::object());
    ASSERT_FALSE(no_version.resolved);
    // A missing argument is rejected with a plain string, unlike the failed launch below, which
    // gives an object with kind and message.
    EXPECT_EQ(no_version.value,
              "invalid args `version` for command `launch_version`: command launch_version missing required key version");
    // One element is a number, and the whole call has to be refused rather than that element
    // dropped or converted.
    auto bad_extra = qh::testing::invoke(app, "launch_version", {{"version", kVersion}, {"extraArgs", {"-a", 3}}});
    ASSERT_FALSE(bad_extra.resolved);
    EXPECT_TRUE(bad_extra.value.is_string());
    // Neither refused call may have started a game.
    EXPECT_FALSE(fs::exists(record_));

    log::LogCapture capture("info");
    // A null extraArgs counts as none, so the only argument left is the one from the settings.
    auto launched = qh::testing::invoke(app, "launch_version", {{"version", kVersion}, {"extraArgs", nullptr}});
    ASSERT_TRUE(launched.resolved) << launched.value.dump();
    ASSERT_TRUE(launched.value.is_number_unsigned());
    const auto pid = launched.value.get<std::uint32_t>();
    EXPECT_EQ(game_record()["args"], json::array({"--no-steam"}));
    // The count of exactly one also shows that a launch is not logged twice.
    EXPECT_EQ(capture.count(fmt::format("quillhaven_launcher_lib::commands::launch: launched version=\"1.0.0\" pid={} use_steam=false", pid)), 1u);
    EXPECT_EQ(capture.count(fmt::format("quillhaven_launcher_lib::proc: spawned game process version=\"1.0.0\" pid={}", pid)), 1u);

    auto running = qh::testing::invoke(app, "is_running", {{"version", kVersion}});
    EXPECT_EQ(running.value, true);
    auto rows = qh::testing::invoke(app, "list_running");
    EXPECT_EQ(rows.value.dump(), fmt::format(R"([{{"version":"1.0.0","pid":{}}}])", pid));
    auto again = qh::testing::invoke(app, "launch_version", {{"version", kVersion}});
    ASSERT_FALSE(again.resolved);
    // Compared as text, which fixes the exact shape in which the page receives the error.
    EXPECT_EQ(again.value.dump(), R"({"kind":"other","message":"version 1.0.0 is already running"})");

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    EXPECT_TRUE(game_gone());
    // 143 is 128 + 15, with 15 being SIGTERM. The log is read without waiting, so the line has to
    // be written before the table entry and the pid file are both gone.
    EXPECT_EQ(capture.count(fmt::format("game exited version=\"1.0.0\" pid={} status=ExitStatus(ExitStatus(143))", pid)), 1u);
    EXPECT_EQ(qh::testing::invoke(app, "is_running", {{"version", kVersion}}).value, false);
}

}  // namespace
}  // namespace qh
