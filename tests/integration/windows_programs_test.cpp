// Windows builds end to end: a real Windows program (built with mingw-w64 at build time),
// zipped as Windows tools zip, installed from the release server, started through Wine as
// client and as server, and what is left running afterwards.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/app_config.hpp"
#include "data/data_size.hpp"
#include "data/paths.hpp"
#include "games/launch.hpp"
#include "install/install_version.hpp"
#include "integration/release_fixture.hpp"
#include "log/log_capture.hpp"
#include "net/sha256.hpp"
#include "platform/port_probe.hpp"
#include "platform/process.hpp"
#include "platform/windows_program.hpp"
#include "servers/dedicated.hpp"
#include "ports/free_port.hpp"
#include "support/event_log.hpp"
#include "support/wait_until.hpp"
#include "support/wine.hpp"
#include "unit/archive/zip_builder.hpp"

extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::read_file;
using qh::testing::write_file;

constexpr const char* kVersion = "1.4.0";
// Wine's first start of a prefix fills it (hundreds of MiB), which takes tens of seconds on a
// loaded machine.
constexpr auto kWineDeadline = std::chrono::seconds(180);

bool within(const std::function<bool()>& done) { return qh::testing::wait_until(done, kWineDeadline); }

// Outside the launcher's server pool and below the kernel's ephemeral range: the program
// binds it seconds later under Wine, and no neighbour's port 0 may take it meanwhile.
std::uint16_t free_port() { return qh::testing::free_loopback_port(); }

// A report of the Windows program: its working folder, then its arguments.
struct Report {
    std::string cwd;
    std::vector<std::string> args;
};

std::optional<Report> read_report(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t length = 0;
    while (in >> length) {
        in.get();  // the space
        std::string text(length, '\0');
        in.read(text.data(), static_cast<std::streamsize>(length));
        in.get();  // the line feed
        lines.push_back(text);
    }
    if (lines.empty()) return std::nullopt;
    return Report{lines.front(), {lines.begin() + 1, lines.end()}};
}

// How Wine names a folder of the Unix file system: drive Z: is its root.
std::string windows_path(const fs::path& p) {
    std::string text = "Z:" + p.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string proc_argv0(std::uint32_t pid) {
    const std::string cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}


// One run of the launcher's start-up and commands (build/bin/quillhaven-invoke) on the test's
// data root: its exit status and its answers, one a line.
struct Invoked {
    int status = -1;
    std::string out;
};

Invoked invoke(const fs::path& dir, const std::vector<std::string>& args) {
    static int runs = 0;
    const fs::path out = dir / ("invoke-" + std::to_string(++runs) + ".out");
    const std::string tool = std::string(QH_BIN_DIR) + "/quillhaven-invoke";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> store = {tool};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    Invoked r;
    pid_t pid = -1;
    if (::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out);
    return r;
}

// The answer of `command` in a run's output.
nlohmann::json answer_of(const Invoked& run, const std::string& command) {
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("command", "") == command) return j;
    }
    return nullptr;
}

class WindowsPrograms : public qh::testing::ReleaseFixture {
protected:
    fs::path data_home;
    fs::path root;
    PathsPtr paths;
    qh::testing::WineRunnerScope wine;
    const std::string saved_path = wine.path();
    CancelMap cancels;
    DataSizeCache data_size;

    void SetUp() override {
        ASSERT_FALSE(qh::testing::fixture_windows_program().empty()) << qh::testing::kMingwMissing;
        ReleaseFixture::SetUp();
        data_home = dir / "xdg";
        root = data_home / "com.quillhaven.launcher";
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        paths = std::make_shared<AppPaths>(AppPaths{root});
        qh::testing::make_data_root(root);
        AppConfig cfg = default_app_config();
        cfg.manifest_base_url = server->base_url();
        cfg.use_steam = false;
        ASSERT_TRUE(save_app_config(root, cfg));
    }

    void TearDown() override {
        wine.restore();
        // Whatever a failed test left in its prefix; the folder goes with the temporary one.
        qh::testing::end_wine_prefix(prefix());
        ReleaseFixture::TearDown();
    }

    fs::path prefix() const { return wine_prefix_dir(root); }
    fs::path bin() const { return version_dir(root, kVersion) / "bin"; }

    bool prefix_empty() const { return qh::testing::wine_prefix_idle(prefix()); }

    // The Windows program as both executables of a zip whose entries carry no Unix modes (made
    // by FAT, as Windows tools write them), published as the version's windows-x86_64 build.
    void publish() {
        const std::string exe = read_file(qh::testing::fixture_windows_program());
        ASSERT_GT(exe.size(), 1024u);
        fs::create_directories(dir / "release" / kVersion);
        const fs::path zip = dir / "release" / kVersion / "Quillhaven-1.4.0-win64.zip";
        qh::testing::write_zip(zip, {{.name = "bin/Quillhaven.exe", .data = exe, .deflate = true},
                                     {.name = "bin/QuillhavenServer.exe", .data = exe, .deflate = true},
                                     {.name = "readme.txt", .data = "Quillhaven for Windows\r\n", .deflate = true}});
        const std::string bytes = read_file(zip);
        Sha256 h;
        h.update(bytes);
        const std::string manifest = fmt::format(
            R"({{"schema_version":1,"product":{{"id":"quillhaven","name":"Quillhaven"}},)"
            R"("generated_at":"2026-01-01T00:00:00Z","versions":[)"
            R"({{"version":"{}","channel":"qa","released_at":"2026-01-01T00:00:00Z","platforms":{{)"
            R"("windows-x86_64":{{"file":"{}/Quillhaven-1.4.0-win64.zip","size_bytes":{},"sha256":"{}",)"
            R"("client_exe":"bin/Quillhaven.exe","server_exe":"bin/QuillhavenServer.exe"}}}}}}]}})",
            kVersion, kVersion, bytes.size(), h.finish_hex());
        write_file(root / "cache/manifest.json", manifest);
        write_file(dir / "release/manifest.json", manifest);
    }

    void install() {
        publish();
        qh::testing::EventLog events;
        ASSERT_TRUE(install_version(root, *client, cancels, data_size, kVersion, events.sink()));
        ASSERT_TRUE(platform::is_windows_program(bin() / "Quillhaven.exe"));
    }
};

// The client: its exact arguments and working folder through Wine, tracked under the pid the
// launcher answered, until it ends. Nothing of the prefix runs afterwards.
TEST_F(WindowsPrograms, AWindowsClientRunsThroughWineWithItsExactArgumentsUntilItEnds) {
    install();
    log::LogCapture capture;
    auto running = std::make_shared<RunningGames>();
    const std::vector<std::string> extra = {"two words", "", "quote\"d", "back\\slash\\", "--name=Ünïcode"};
    auto pid = launch_version(paths, running, kVersion, extra);
    ASSERT_TRUE(pid) << pid.error().display();
    EXPECT_TRUE(is_running(running, kVersion));
    EXPECT_EQ(read_file(running_dir(root) / (std::string(kVersion) + ".pid")), std::to_string(*pid));

    std::optional<Report> report;
    ASSERT_TRUE(within([&] { return (report = read_report(bin() / "launch-report.txt")).has_value(); }))
        << "the Windows client never started";
    EXPECT_EQ(report->cwd, windows_path(bin()));
    std::vector<std::string> want = {"--no-steam"};
    want.insert(want.end(), extra.begin(), extra.end());
    EXPECT_EQ(report->args, want);
    // The launcher's pid is the Windows program itself: the Wine loader ran it in place.
    EXPECT_TRUE(proc_argv0(*pid).ends_with("Quillhaven.exe")) << proc_argv0(*pid);
    EXPECT_TRUE(is_running(running, kVersion));

    write_file(bin() / "stop", "");
    ASSERT_TRUE(within([&] { return !is_running(running, kVersion); }));
    EXPECT_FALSE(fs::exists(running_dir(root) / (std::string(kVersion) + ".pid")));
    EXPECT_EQ(capture.count("ExitStatus(ExitStatus(3))"), 1u);
    EXPECT_TRUE(within([&] { return prefix_empty(); })) << "Wine's helpers outlived the program";
    EXPECT_TRUE(fs::exists(prefix() / "system.reg")) << "the prefix is made under the data root on first use";
}

// A wineserver that would stay for good (persistence without end) and its helpers are ended
// once the last program of the prefix has ended.
TEST_F(WindowsPrograms, HelpersThatWineWouldKeepAreEndedAfterTheLastProgram) {
    install();
    auto running = std::make_shared<RunningGames>();
    ASSERT_TRUE(launch_version(paths, running, kVersion, std::nullopt));
    ASSERT_TRUE(within([&] { return fs::exists(bin() / "launch-report.txt"); }));
    write_file(bin() / "stop", "");
    ASSERT_TRUE(within([&] { return !is_running(running, kVersion); }));
    ASSERT_TRUE(within([&] { return prefix_empty(); }));
    fs::remove(bin() / "stop");
    fs::remove(bin() / "launch-report.txt");

    // Started the way a user's `wineserver -p` would be: it stays after its last client.
    const std::string env_prefix = "WINEPREFIX=" + prefix().string();
    const std::string env_path = "PATH=" + saved_path;
    std::vector<char*> envp = {const_cast<char*>(env_prefix.c_str()), const_cast<char*>(env_path.c_str()), nullptr};
    const char* argv[] = {"wineserver", "-p", nullptr};
    pid_t server = -1;
    ASSERT_EQ(::posix_spawnp(&server, "wineserver", nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    int status = 0;
    ::waitpid(server, &status, 0);  // it forks into the background
    ASSERT_TRUE(within([&] { return platform::scan_wine_prefix(prefix()).helpers > 0; }));

    auto pid = launch_version(paths, running, kVersion, std::vector<std::string>{"while-persistent"});
    ASSERT_TRUE(pid) << pid.error().display();
    ASSERT_TRUE(within([&] { return fs::exists(bin() / "launch-report.txt"); }));
    write_file(bin() / "stop", "");
    ASSERT_TRUE(within([&] { return !is_running(running, kVersion); }));
    EXPECT_TRUE(within([&] { return prefix_empty(); })) << "the persistent wineserver stayed";
    // Ended so that it saved what the program wrote into the prefix's registry.
    EXPECT_NE(read_file(prefix() / "user.reg").find("\"while-persistent\"=\"1\""), std::string::npos);
}

// A program whose runner is still a shell script (Debian's /usr/bin/wine is one) already counts
// for its prefix, so a tidy-up after another program's end cannot take the wineserver from it.
TEST_F(WindowsPrograms, AProgramStillInItsRunnerScriptCountsForItsPrefix) {
    install();
    const auto wine = platform::find_wine_runner();
    ASSERT_TRUE(wine) << platform::spawn_error_text(wine.error());
    const fs::path gate = dir / "runner-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The shell itself waits, in the open of the gate: no child of its own is counted.
    const fs::path runner = dir / "slow-wine";
    write_file(runner, fmt::format("#!/bin/sh\nread go < '{}'\nexec '{}' \"$@\"\n", gate.string(), wine->string()));
    fs::permissions(runner, fs::perms::owner_all);
    ::setenv(platform::kWineRunnerVariable, runner.c_str(), 1);

    auto running = std::make_shared<RunningGames>();
    auto pid = launch_version(paths, running, kVersion, std::nullopt);
    ASSERT_TRUE(pid) << pid.error().display();
    ASSERT_TRUE(within([&] {
        const auto found = platform::scan_wine_prefix(prefix());
        return found.programs == 1 && found.helpers == 0;
    })) << "the program in its runner script is not counted";
    EXPECT_FALSE(fs::exists(bin() / "launch-report.txt"));

    {
        std::ofstream open_gate(gate);
        open_gate << "go\n";
    }
    ASSERT_TRUE(within([&] { return fs::exists(bin() / "launch-report.txt"); })) << "the program never started";
    write_file(bin() / "stop", "");
    ASSERT_TRUE(within([&] { return !is_running(running, kVersion); }));
    EXPECT_TRUE(within([&] { return prefix_empty(); }));
}

// The server: its 24 arguments through Wine, listed as the launcher's, adopted by the launcher
// after a restart, stopped gracefully; started again, adopted again and force-stopped. Nothing
// of the prefix runs afterwards.
TEST_F(WindowsPrograms, AWindowsServerThroughWineIsAdoptedAndStopsGracefullyOrByForce) {
    install();
    auto http = HttpClient::build().value();
    auto discovery = std::make_shared<DiscoveryMap>(start_discovery_watcher());
    auto registry = std::make_shared<ServerRegistry>();
    auto allocator = std::make_shared<PortAllocator>();

    ServerProfile profile;
    profile.settings.profile = "Evening";
    profile.settings.version = kVersion;
    profile.settings.name = "Harbor";
    profile.server_description = "Windows build";
    profile.max_players = 8;
    profile.settings.bind = "127.0.0.1";
    profile.settings.query_bind = "127.0.0.1";
    profile.settings.a2s_enabled = false;
    profile.settings.public_player_names = false;
    const auto start = [&]() -> std::optional<ServerListing> {
        std::uint16_t q = 0;
        while (q == 0) {
            q = free_port();
            if (platform::probe_port("127.0.0.1", static_cast<std::uint16_t>(q - 1)) != platform::PortState::Free) q = 0;
        }
        profile.query_port = q;
        profile.game_port = static_cast<std::uint16_t>(q - 1);
        fs::remove(bin() / "server-report.txt");
        auto row = start_dedicated_server(paths, registry, allocator, discovery, profile);
        if (!row) ADD_FAILURE() << row.error().display();
        return row ? std::optional(*row) : std::nullopt;
    };
    const auto status_of = [&](const RegistryPtr& r, const std::string& id) {
        Result<ServerStatus> s = fail(LauncherError::other("never asked"));
        within([&] { return (s = query_dedicated_server(http, r, discovery, id)).has_value(); });
        return s;
    };
    const auto adopted = [&] {
        auto restarted = std::make_shared<ServerRegistry>();
        adopt_launched_servers(restarted, std::make_shared<PortAllocator>(), admin_tokens_dir(root), data_home / "Quillhaven/servers");
        return restarted;
    };

    auto row = start();
    ASSERT_TRUE(row);
    const std::string id = row->server_id;
    EXPECT_EQ(row->source, "launcher");
    auto status = status_of(registry, id);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->server_id, id);
    const auto report = read_report(bin() / "server-report.txt");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cwd, windows_path(bin()));
    const auto token = get_running_server(*registry, id)->admin_token_file.string();
    const std::vector<std::string> want = {
        "--server", "--bind", "127.0.0.1", "--port", std::to_string(*profile.game_port), "--server-name", "Harbor",
        "--max-players", "8", "--server-id", id, "--query-bind", "127.0.0.1", "--query-port",
        std::to_string(*profile.query_port), "--admin-token-file", token, "--discovery-dir",
        (data_home / "Quillhaven/servers").string(), "--server-description", "Windows build", "--no-a2s",
        "--no-public-player-names", "--no-steam"};
    EXPECT_EQ(report->args, want);
    EXPECT_TRUE(proc_argv0(row->pid).ends_with("QuillhavenServer.exe")) << proc_argv0(row->pid);

    // The launcher after a restart: the record names the Wine process of the server.
    auto restarted = adopted();
    auto rows = list_dedicated_servers(restarted, discovery);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_id, id);
    EXPECT_EQ(rows[0].source, "launcher");
    EXPECT_EQ(rows[0].pid, row->pid);
    ASSERT_TRUE(status_of(restarted, id));
    ASSERT_TRUE(stop_dedicated_server(http, restarted, id, true, 0u));
    ASSERT_TRUE(within([&] { return snapshot_running_servers(*restarted).empty(); }));
    ASSERT_TRUE(within([&] { return snapshot_running_servers(*registry).empty(); }));
    EXPECT_EQ(platform::probe_process(row->pid), platform::Liveness::Gone);

    // Force-stopped after a restart: the server is not the restarted launcher's child.
    row = start();
    ASSERT_TRUE(row);
    ASSERT_TRUE(status_of(registry, row->server_id));
    restarted = adopted();
    ASSERT_TRUE(get_running_server(*restarted, row->server_id));
    ASSERT_TRUE(stop_dedicated_server(http, restarted, row->server_id, false, std::nullopt));
    ASSERT_TRUE(within([&] { return snapshot_running_servers(*restarted).empty(); }));
    ASSERT_TRUE(within([&] { return snapshot_running_servers(*registry).empty(); }));
    EXPECT_EQ(platform::probe_process(row->pid), platform::Liveness::Gone);
    EXPECT_TRUE(within([&] { return prefix_empty(); })) << "Wine's helpers outlived the server";
    discovery.reset();
}

// The launcher itself, as separate runs of its start-up: one installs the Windows build over
// HTTPS, plays it and starts its server, then ends; the next (a restart) lists that server as
// its own and stops it. Without a runner, its log says why Play failed.
TEST_F(WindowsPrograms, TheLauncherStartsAWindowsBuildAndTakesItsServerBackAfterARestart) {
    publish();
    const std::uint16_t query = free_port();
    const nlohmann::json profile = {{"name", "Evening"},      {"version", kVersion},     {"server_name", "Harbor"},
                                    {"max_players", 4},       {"bind", "127.0.0.1"},     {"game_port", query - 1},
                                    {"query_bind", "127.0.0.1"}, {"query_port", query}};
    const nlohmann::json start_args = {{"profile", profile}};
    auto first = invoke(dir.path(), {"set_manifest_url", nlohmann::json{{"url", server->base_url()}}.dump(),
                              "fetch_manifest", R"({"force":true})",
                              "install_version", nlohmann::json{{"version", kVersion}, {"onEvent", "__CHANNEL__:1"}}.dump(),
                              "launch_version", nlohmann::json{{"version", kVersion}, {"extraArgs", {"--windowed"}}}.dump(),
                              "list_installed", "{}", "start_dedicated_server", start_args.dump()});
    ASSERT_EQ(first.status, 0) << first.out;
    const auto pid_answer = answer_of(first, "launch_version")["resolve"];
    ASSERT_TRUE(pid_answer.is_number_unsigned()) << first.out;
    const std::uint32_t pid = pid_answer;
    bool shown_running = false;
    const auto installed = answer_of(first, "list_installed")["resolve"];
    for (const auto& v : installed) {
        if (v.value("version", "") == kVersion) shown_running = v.value("running", false);
    }
    EXPECT_TRUE(shown_running) << first.out;
    const auto row = answer_of(first, "start_dedicated_server")["resolve"];
    ASSERT_TRUE(row.is_object()) << first.out;
    const std::string id = row["server_id"];
    const std::uint32_t server_pid = row["pid"];

    std::optional<Report> report;
    ASSERT_TRUE(within([&] { return (report = read_report(bin() / "launch-report.txt")).has_value(); }));
    EXPECT_EQ(report->args, (std::vector<std::string>{"--no-steam", "--windowed"}));
    EXPECT_EQ(read_file(running_dir(root) / (std::string(kVersion) + ".pid")), std::to_string(pid))
        << "the game outlives the launcher, its pid file too";
    ASSERT_TRUE(within([&] { return fs::exists(bin() / "server-report.txt"); }));

    auto second = invoke(dir.path(), {"list_dedicated_servers", "{}", "stop_dedicated_server",
                                      nlohmann::json{{"serverId", id}, {"graceful", true}, {"graceSeconds", 0}}.dump()});
    EXPECT_EQ(second.status, 0) << second.out;
    const auto rows = answer_of(second, "list_dedicated_servers")["resolve"];
    ASSERT_EQ(rows.size(), 1u) << second.out;
    EXPECT_EQ(rows[0]["server_id"], id);
    EXPECT_EQ(rows[0]["source"], "launcher");
    EXPECT_EQ(rows[0]["pid"], server_pid);
    EXPECT_TRUE(answer_of(second, "stop_dedicated_server").contains("resolve")) << second.out;
    EXPECT_TRUE(within([&] { return platform::probe_process(server_pid) == platform::Liveness::Gone; }));

    write_file(bin() / "stop", "");
    EXPECT_TRUE(within([&] { return platform::probe_process(pid) == platform::Liveness::Gone; }));
    EXPECT_TRUE(within([&] { return prefix_empty(); }));

    // No Wine: the page's answer, and the log file the diagnostics bundle carries.
    ::setenv("PATH", (dir / "no-wine").c_str(), 1);
    fs::remove(running_dir(root) / (std::string(kVersion) + ".pid"));
    auto third = invoke(dir.path(), {"launch_version", nlohmann::json{{"version", kVersion}}.dump()});
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(third.status, 1) << third.out;
    const std::string message = answer_of(third, "launch_version")["reject"].value("message", "");
    EXPECT_NE(message.find("this is a Windows program and no Wine was found"), std::string::npos) << third.out;
    std::string logs;
    for (const auto& e : fs::directory_iterator(root / "logs")) logs += read_file(e.path());
    EXPECT_NE(logs.find("ERROR"), std::string::npos) << logs;
    EXPECT_NE(logs.find("launch failed: " + message), std::string::npos) << logs;
}

// No runner: the launch and the server start name the program as a Windows program and say
// what to install or set, in their answer and in the log; nothing runs and nothing is left.
TEST_F(WindowsPrograms, WithoutARunnerTheLaunchAndTheServerStartSayWhatToInstall) {
    install();
    const fs::path empty_bin = dir / "no-wine";
    fs::create_directories(empty_bin);
    write_file(dir / "not-a-program", "");
    struct Case {
        const char* name;
        const char* runner;  // QUILLHAVEN_WINE, or null
        const char* text;
    };
    const std::string not_executable = (dir / "not-a-program").string();
    const Case cases[] = {
        {"nothing on PATH", nullptr,
         "this is a Windows program and no Wine was found to start it: install Wine (on Debian: apt-get install "
         "wine) or set QUILLHAVEN_WINE to the wine program's path"},
        {"a variable naming no program", not_executable.c_str(),
         "this is a Windows program and QUILLHAVEN_WINE names no executable program to start it"},
        {"a relative path", "bin/wine", "QUILLHAVEN_WINE names no executable program"},
    };
    auto http = HttpClient::build().value();
    auto discovery = std::make_shared<DiscoveryMap>(start_discovery_watcher());
    auto registry = std::make_shared<ServerRegistry>();
    auto allocator = std::make_shared<PortAllocator>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PATH", empty_bin.c_str(), 1);
        if (c.runner) ::setenv(platform::kWineRunnerVariable, c.runner, 1);
        else ::unsetenv(platform::kWineRunnerVariable);
        log::LogCapture capture;

        auto running = std::make_shared<RunningGames>();
        auto pid = launch_version(paths, running, kVersion, std::nullopt);
        ASSERT_FALSE(pid);
        const std::string launch_text = fmt::format("spawn {}: ", (bin() / "Quillhaven.exe").string());
        EXPECT_EQ(error_kind_code(pid.error().kind()), "other");
        EXPECT_TRUE(pid.error().display().starts_with(launch_text)) << pid.error().display();
        EXPECT_NE(pid.error().display().find(c.text), std::string::npos) << pid.error().display();
        EXPECT_FALSE(is_running(running, kVersion));
        EXPECT_FALSE(fs::exists(running_dir(root) / (std::string(kVersion) + ".pid")));

        ServerProfile profile;
        profile.settings.profile = "Evening";
        profile.settings.version = kVersion;
        profile.settings.name = "Harbor";
        profile.settings.bind = "127.0.0.1";
        profile.settings.query_bind = "127.0.0.1";
        auto row = start_dedicated_server(paths, registry, allocator, discovery, profile);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error().display(),
                  fmt::format("spawn {}: {}", (bin() / "QuillhavenServer.exe").string(),
                              pid.error().display().substr(launch_text.size())));
        EXPECT_TRUE(snapshot_running_servers(*registry).empty());
        EXPECT_TRUE(allocator->in_use.empty());
        EXPECT_TRUE(!fs::exists(admin_tokens_dir(root)) || fs::is_empty(admin_tokens_dir(root)));

        std::size_t errors = 0;
        for (const auto& line : capture.lines()) {
            if (line.find("ERROR") != std::string::npos && line.find(c.text) != std::string::npos) ++errors;
        }
        EXPECT_EQ(errors, 2u) << "one ERROR line for the launch and one for the server start";
        EXPECT_EQ(capture.count("launch failed: "), 1u);
        EXPECT_EQ(capture.count("server start failed: "), 1u);
    }
    EXPECT_FALSE(fs::exists(prefix())) << "no prefix is made for a start that cannot run";
    discovery.reset();
}

}  // namespace
}  // namespace qh
