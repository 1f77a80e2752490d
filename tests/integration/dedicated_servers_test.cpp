// The dedicated-server commands end to end against the stand-in server (quillhaven-server),
// and their error texts against small fake servers.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/setup.hpp"
#include "commands/dedicated.hpp"
#include "data/launched_servers.hpp"
#include "data/data_size.hpp"
#include "games/running_games.hpp"
#include "unit/command/fake_app.hpp"
#include "game_client/game_client_fixture.hpp"
#include "log/log_capture.hpp"
#include "platform/port_probe.hpp"
#include "platform/process.hpp"
#include "ports/free_port.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qh::testing::eventually;
using qh::testing::read_file;
using qh::testing::write_file;

// The same text is written by hand into version.txt by install() and into the expected error
// messages, so a change here has to be made in those places too. The version folder and the
// install record follow this constant by themselves.
constexpr const char* kVersion = "1.0.0";

using qh::testing::free_loopback_port;

// A port held as another program would hold it: a TCP listener that offers port sharing, or a
// plain UDP socket.
class HeldPort {
public:
    // SOCK_CLOEXEC keeps the descriptor out of server processes spawned while the port is held. A
    // child that inherited it would go on holding the port after this object is gone, and a later
    // case would find the port taken for the wrong reason.
    HeldPort(std::uint16_t port, int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // Only a stream socket can listen, so a datagram socket counts as held once bind()
        // succeeds. The constructor reports failure through ok() alone, which is why callers check
        // it before relying on the port being taken.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
    }
    // Closing the descriptor frees the port, so the object has to outlive the start attempt it is
    // meant to block.
    ~HeldPort() { ::close(fd_); }
    // A copy would share the descriptor, and the second destructor would close a number that may
    // by then belong to something else.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// Servers inherit the environment of the test process, so a variable set by one test would change
// the server of the next. SetUp() and TearDown() both call this, which covers variables that were
// set outside the test as well. A new QH_SERVER_ switch used by a test belongs in this list.
void clear_server_env() {
    for (const char* name : {"QH_SERVER_EXIT_CODE", "QH_SERVER_IGNORE_SHUTDOWN", "QH_SERVER_IGNORE_SIGTERM", "QH_SERVER_STALL_MS",
                             "QH_SERVER_STALL_BODY_MS", "QH_SERVER_STATUS_CODE", "QH_SERVER_STATUS_BODY",
                             "QH_SERVER_NO_DISCOVERY", "QH_SERVER_PLAYERS", "QH_SERVER_BUILD_VERSION"}) {
        ::unsetenv(name);
    }
}

// The file holds one JSON document per line. A file that does not exist yet gives an empty list,
// because the first getline fails at once, so callers can poll before the server has written
// anything.
std::vector<json> read_events(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

// Returns the first event of that name, not the latest. After two broadcasts, for instance, this
// still shows the first one, so a test that needs a later event has to go through read_events()
// itself.
std::optional<json> event(const fs::path& file, const std::string& name) {
    for (auto& e : read_events(file)) {
        if (e["event"] == name) return e;
    }
    return std::nullopt;
}

// Each test gets its own temporary folder, and the launcher's root, the discovery folder and the
// event log all lie below it. The member initialisers build on each other, tmp then data_home then
// root, so their order of declaration matters. The registry and the allocator are what a launcher
// knows in memory; the folders are what outlives it.
class DedicatedServers : public ::testing::Test {
protected:
    qh::testing::TempDir tmp;
    fs::path data_home = tmp / "data";
    fs::path root = data_home / "com.quillhaven.launcher";
    fs::path events = tmp / "events.jsonl";
    PathsPtr paths = std::make_shared<AppPaths>(AppPaths{root});
    RegistryPtr registry = std::make_shared<ServerRegistry>();
    AllocatorPtr allocator = std::make_shared<PortAllocator>();
    HttpPtr http;
    DiscoveryPtr watcher;
    std::vector<RegistryPtr> restarts;  // of the launchers a test started after this one
    // Read when the fixture is built, before relaunch() points the variable elsewhere. nullopt
    // means the variable was not set at all, and relaunch() then unsets it again instead of
    // setting it to an empty text.
    std::optional<std::string> runtime_dir =
        std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;

    void SetUp() override {
        clear_server_env();
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::setenv("QH_SERVER_EVENTS", events.c_str(), 1);
        // Only the config folder is made here. The version folder is left to install(), so that a
        // test can also begin with a version that is absent or half there.
        fs::create_directories(root / "config");
        http = HttpClient::build().value();
        // start_discovery_watcher() gets no path, so the variables above must be set first: the
        // folder the tests write to lies under XDG_DATA_HOME. Started earlier, it could not know
        // of this test's folder.
        watcher = std::make_shared<DiscoveryMap>(start_discovery_watcher());
        ASSERT_TRUE(watcher->change_watcher);
    }
    void TearDown() override {
        // Whatever a failed test left running.
        // (Records a test made up by hand carry pid 0, which would address our own group.)
        for (const auto& s : snapshot_running_servers(*registry)) {
            // This signals the one process the registry names. A child behind a launch script is
            // not reached this way, which is why ServerKinds kills whole process groups before it
            // calls this method.
            if (s.pid > 0) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
        }
        for (const auto& r : restarts) {
            for (const auto& s : snapshot_running_servers(*r)) {
                // The minus sign addresses the process group led by that pid, so a server that
                // runs as the child of a launch script ends together with the script.
                if (s.pid > 0) ::kill(-static_cast<pid_t>(s.pid), SIGKILL);
            }
        }
        // Registry entries go away some time after the process dies, so wait for that before the
        // folders are deleted. Entries with pid 0 are passed over, since they stand for no process
        // and would keep this waiting until its time runs out.
        eventually([&] {
            for (const auto& s : snapshot_running_servers(*registry)) {
                if (s.pid > 0) return false;
            }
            return true;
        });
        watcher.reset();
        clear_server_env();
    }

    fs::path discovery() const { return data_home / "Quillhaven/servers"; }
    fs::path vdir() const { return version_dir(root, kVersion); }

    // server_exe is a JSON value so that a test can pass nullptr and get a record whose server_exe
    // is null. create_symlink throws when the link is already there, so a second call on the same
    // folder needs the folder removed first, as the refusal test does before each of its cases.
    void install(json server_exe = "bin/quillhaven-server") {
        fs::create_directories(vdir() / "bin");
        fs::create_symlink(QH_DEDICATED_SERVER_PATH, vdir() / "bin/quillhaven-server");
        write_file(vdir() / "version.txt", "1.0.0\n");
        install_record_only(server_exe);
    }
    // Writes or replaces the install record without touching the programs. It does not check that
    // server_exe exists, which lets tests name a missing file, a folder or a launch script. The
    // version folder itself must already be there.
    void install_record_only(json server_exe = "bin/quillhaven-server") {
        json record = {{"version", kVersion},         {"platform", "windows-x86_64"},
                       {"sha256", std::string(64, 'a')}, {"installed_at", "2026-12-16T10:00:00Z"},
                       {"source_url", "https://releases.example/q.zip"}, {"client_exe", "bin/quillhaven-client"},
                       {"server_exe", server_exe}};
        write_file(vdir() / ".install.json", record.dump(2));
    }

    ServerProfile profile(std::optional<std::uint16_t> query = std::nullopt) {
        ServerProfile p;
        p.settings.profile = "Evening";
        p.settings.version = kVersion;
        p.settings.name = "Harbor";
        p.server_description = "Test server";
        p.max_players = 8;
        p.settings.bind = "127.0.0.1";
        p.settings.query_bind = "127.0.0.1";
        std::uint16_t q = query.value_or(0);
        // The game port is the one just below the query port, so a pair is only good when both are
        // free. If 40001 is handed out and 40000 is taken, q goes back to 0 and another port is
        // drawn. A query port given by the caller is not 0, so it skips the loop and nothing is
        // probed.
        while (q == 0) {
            q = free_loopback_port();
            if (platform::probe_port("127.0.0.1", static_cast<std::uint16_t>(q - 1)) != platform::PortState::Free) q = 0;
        }
        p.query_port = q;
        p.game_port = static_cast<std::uint16_t>(q - 1);
        return p;
    }

    std::vector<ServerListing> list() { return list_dedicated_servers(registry, watcher); }
    // Looks at what the watcher has noticed so far, not at the folder. A file just written or
    // removed shows up here only later, so callers that wait for a change wrap this in
    // eventually().
    bool discovered(const std::string& id) {
        for (const auto& r : snapshot_discovery_records(*watcher->records)) {
            if (r.server_id == id) return true;
        }
        return false;
    }
    // Waits until the server answers its status.
    Result<ServerStatus> status_when_up(const std::string& id) {
        // Starts as a failure so that there is something to return if no attempt is made. Each
        // attempt overwrites it, so when the waiting gives up the caller sees the error of the
        // last attempt, which says more than a plain timeout.
        Result<ServerStatus> s = fail(LauncherError::other("never asked"));
        eventually([&] { return (s = query_dedicated_server(http, registry, watcher, id)).has_value(); });
        return s;
    }
    // A new launcher on the same data root, through its own set-up: the start-up sweep, the
    // discovery scan and the adoption, in their order.
    struct Launcher {
        // The app owns the state that the three pointers below are taken from, so it is kept
        // beside them for as long as a test uses the launcher.
        std::shared_ptr<qh::testing::FakeApp> app = std::make_shared<qh::testing::FakeApp>();
        RegistryPtr registry;
        AllocatorPtr allocator;
        DiscoveryPtr watcher;
    };
    Launcher relaunch() {
        Launcher l;
        // Its sweep of earlier update folders must not reach those of tests running beside it.
        fs::create_directories(tmp / "run");
        ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
        // The changed XDG_RUNTIME_DIR is meant for this call alone, and it is put back or unset
        // directly afterwards, before any check that could report a failure. Servers started later
        // therefore inherit the usual value.
        auto set_up = setup_app(*l.app);
        if (runtime_dir) ::setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        // EXPECT is used because ASSERT returns without a value and so compiles only in functions
        // that return void.
        EXPECT_TRUE(set_up) << set_up.error().display();
        l.registry = l.app->state().get<ServerRegistry>();
        // Registered here so that TearDown() also kills the servers this launcher adopts or
        // starts. The fixture's own registry knows nothing of them.
        restarts.push_back(l.registry);
        l.allocator = l.app->state().get<PortAllocator>();
        l.watcher = l.app->state().get<DiscoveryMap>();
        return l;
    }
    // A server of ours killed while no launcher ran: the launcher of this test has cleaned up
    // after it, so what it would have left (token, record, announcement) is put back as it was,
    // through `edit` when given.
    void kill_as_if_no_launcher_ran(const ServerListing& row,
                                    const std::function<void(const fs::path&, std::string&)>& edit = {}) {
        // The texts have to be read while the server still runs, because this test's launcher
        // deletes the files once it ends. Three are expected: the token, the record beside it and
        // the announcement. Any other number means the server was not fully up when this was
        // called.
        std::map<fs::path, std::string> left;
        for (const auto& name : token_files()) left[admin_tokens_dir(root) / name] = read_file(admin_tokens_dir(root) / name);
        const fs::path announcement = discovery() / (row.server_id + ".json");
        left[announcement] = read_file(announcement);
        ASSERT_EQ(left.size(), 3u);
        // With a script that does not exec, row.pid is the script and the announcement carries the
        // pid of the server itself. Both must be gone before the ports can be taken as free.
        const std::uint32_t server_pid = json::parse(left[announcement])["pid"];  // a script's child, perhaps
        // The whole process group is killed, so the server has to lead a group of its own under
        // row.pid. Were it not so, kill() would find no such group and the assertion would stop
        // the helper here.
        ASSERT_EQ(::kill(-static_cast<pid_t>(row.pid), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return get_running_server(*registry, row.server_id) == std::nullopt; }));
        // Its ports are free once the server itself has ended, not only a script in front of it.
        ASSERT_TRUE(eventually([&] { return !platform::process_identity(server_pid).has_value(); }));
        // This wait must come before the files are written back. The launcher's clean-up runs in
        // the background, and if it were still under way it would delete the restored files,
        // leaving the next launcher nothing to sweep.
        ASSERT_TRUE(eventually([&] { return token_files().empty() && !fs::exists(announcement); }));
        for (auto& [path, text] : left) {
            if (edit) edit(path, text);
            write_file(path, text);
        }
    }
    // Lists token files and records alike, since both live in the same folder: a running server
    // accounts for two names. A folder that was never created counts as empty, so tests can ask
    // before the first start.
    std::vector<std::string> token_files() { return fs::exists(admin_tokens_dir(root)) ? qh::testing::entries(admin_tokens_dir(root)) : std::vector<std::string>{}; }
};

// Follows one server through its whole life, and each step builds on the one before: the row gives
// the id, the id finds the files, and the admin calls change the player count that the next status
// shows. The last checks make sure nothing of it stays behind, either on disk or in the allocator.
TEST_F(DedicatedServers, StartListQueryAdminAndGracefulStop) {
    install();
    ::setenv("QH_SERVER_PLAYERS", "2", 1);
    write_file(root / "config/settings.json", R"({"use_steam": false})");
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(row->source, "launcher");
    EXPECT_EQ(row->profile_name, "Evening");
    EXPECT_EQ(row->version, kVersion);
    EXPECT_EQ(row->ports.game, *p.game_port);
    EXPECT_EQ(row->ports.query, *p.query_port);
    EXPECT_TRUE(row->admin_available);
    // The row returned by the start does not borrow from the profile: it shows 0 players although
    // the profile allows 8. The real values, build 1.0.0 and 8 players, come from the server's own
    // status further down.
    EXPECT_EQ(row->build_version, "");
    EXPECT_EQ(row->max_players, 0u);
    EXPECT_TRUE(row->started_at.ends_with("+00:00")) << row->started_at;
    const std::string id = row->server_id;

    // How it was started, and where its secret lives.
    ASSERT_TRUE(eventually([&] { return event(events, "started").has_value(); }));
    const json started = *event(events, "started");
    EXPECT_EQ(started["cwd"], (vdir() / "bin").string());
    const auto args = started["args"].get<std::vector<std::string>>();
    // The settings file written above turns Steam off, and that has to reach the server as its
    // last argument.
    EXPECT_EQ(args.back(), "--no-steam");
    // The token, and the record that lets a later run know the server again, both private.
    const auto tokens = token_files();
    // The test does not know the name of the token file. It knows the record is called after the
    // server id, so with exactly two files in the folder the other one must be the token,
    // whichever comes first in the listing.
    ASSERT_EQ(tokens.size(), 2u);
    const fs::path record_file = admin_tokens_dir(root) / (id + ".json");
    const fs::path token_file = admin_tokens_dir(root) / (tokens[0] == id + ".json" ? tokens[1] : tokens[0]);
    ASSERT_TRUE(fs::exists(record_file));
    EXPECT_EQ(fs::status(admin_tokens_dir(root)).permissions(), fs::perms::owner_all);
    for (const auto& f : {token_file, record_file}) {
        EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;
    }
    const std::string token = read_file(token_file);
    // Command lines can be read by other programs on the machine, so the secret may reach the
    // server only through the private file. The arguments checked are the ones the server itself
    // reports having received.
    for (const auto& a : args) EXPECT_EQ(a.find(token), std::string::npos);
    EXPECT_EQ(read_file(record_file).find(token), std::string::npos) << "the record holds no secret";

    // Announced in the discovery folder too, and still listed once, as the launcher's own.
    ASSERT_TRUE(eventually([&] { return discovered(id); }));
    auto rows = list();
    // The server is known twice by now, from the registry and from its announcement. The two are
    // merged by id and the launcher's own entry wins, so there is one row and it says launcher.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_id, id);
    EXPECT_EQ(rows[0].source, "launcher");

    auto status = status_when_up(id);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->server_id, id);
    EXPECT_EQ(status->name, "Harbor");
    EXPECT_EQ(status->description, "Test server");
    EXPECT_EQ(status->build_version, "1.0.0");
    EXPECT_EQ(status->max_players, 8u);
    ASSERT_EQ(status->players.size(), 2u);

    ASSERT_TRUE(kick_player(http, registry, id, 1));
    auto missing = kick_player(http, registry, id, 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "kick returned HTTP 404 Not Found: no player with peer id 7");
    // Two players were set up and peer 1 was kicked, so one is left. The refused kick of peer 7
    // must not have removed anybody.
    EXPECT_EQ(query_dedicated_server(http, registry, watcher, id)->players.size(), 1u);

    // Spaces, tabs and line breaks around the message are cut off, while the double space inside
    // it has to arrive unchanged.
    ASSERT_TRUE(broadcast_message(http, registry, id, " \n Doors close  in five \t"));
    ASSERT_TRUE(eventually([&] { return event(events, "broadcast").has_value(); }));
    EXPECT_EQ((*event(events, "broadcast"))["message"], "Doors close  in five");

    ASSERT_TRUE(stop_dedicated_server(http, registry, id, true, 0u));
    // The event is read without waiting, so the server has to record the shutdown before the stop
    // call returns. The 0 shows that an explicit grace of nought is passed on and not replaced by
    // the default of 2 seconds.
    EXPECT_EQ((*event(events, "shutdown"))["grace_seconds"], 0);
    ASSERT_TRUE(eventually([&] { return list().empty(); }));
    EXPECT_FALSE(get_running_server(*registry, id));
    // The row goes with the record; the token and the port follow it.
    EXPECT_TRUE(eventually([&] { return token_files().empty(); }));
    EXPECT_FALSE(fs::exists(discovery() / (id + ".json")));
    // The game port is free again.
    auto again = allocate_ports(*allocator, p.game_port, p.query_port);
    EXPECT_TRUE(again);
}

// Covers both halves of stopping: a polite request that the server is free to ignore, and a kill
// that it cannot. The second half also shows that the launcher itself clears away the announcement
// a killed server had no chance to remove.
TEST_F(DedicatedServers, ForcedStopEndsTheProcessAndItsAnnouncement) {
    install();
    ::setenv("QH_SERVER_IGNORE_SHUTDOWN", "1", 1);
    auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
    ASSERT_TRUE(row) << row.error().display();
    const std::string id = row->server_id;
    ASSERT_TRUE(eventually([&] { return discovered(id); }));
    // A server that ignores its shutdown keeps running ...
    ASSERT_TRUE(status_when_up(id));
    ASSERT_TRUE(stop_dedicated_server(http, registry, id, true, std::nullopt));
    // No grace was given in the call, and 2 seconds is what the launcher sends in that case.
    EXPECT_EQ((*event(events, "shutdown"))["grace_seconds"], 2);
    // The check below is that something does not happen, so there is no condition to poll for. The
    // pause gives a wrong removal of the entry time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(get_running_server(*registry, id));
    // ... until it is killed; a killed server leaves its file behind, which must not come back
    // as an external row of a dead server.
    fs::remove(admin_tokens_dir(root) / token_files().at(0));  // a forced stop needs no token
    ASSERT_TRUE(stop_dedicated_server(http, registry, id, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return list().empty(); }));
    // The row can be gone before the file is, so the two are waited for separately. Checking the
    // file at once after the list is empty could fail by a moment.
    EXPECT_TRUE(eventually([&] { return !fs::exists(discovery() / (id + ".json")); }));
}

// The server ends on its own with code 3 right after the start, and nobody calls stop. The
// launcher must notice this, give back the token and the ports, and still be able to tell
// afterwards how the server ended.
TEST_F(DedicatedServers, AServerThatEndsByItselfIsForgotten) {
    install();
    ::setenv("QH_SERVER_EXIT_CODE", "3", 1);
    // Capturing has to begin before the start, because the exit may be logged before the call
    // below has even returned.
    log::LogCapture capture;
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(eventually([&] { return !get_running_server(*registry, row->server_id); }));
    ASSERT_TRUE(eventually([&] { return token_files().empty(); }));
    EXPECT_EQ(capture.count("dedicated server exited"), 1u);
    EXPECT_EQ(capture.count("ExitStatus(ExitStatus(3))"), 1u);
    // The page can still learn how it ended, and that it ended at once.
    auto exit = dedicated_server_exit(registry, row->server_id);
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["server_id"], row->server_id);
    EXPECT_EQ((*exit)["status"], "exit code 3");
    EXPECT_LT((*exit)["ran_ms"].get<std::uint64_t>(), 10'000u);
    // An id that was never started is not an error: the call succeeds and holds a JSON null. The
    // arrow here goes through the result, so a failure in place of null would break this line.
    EXPECT_TRUE(dedicated_server_exit(registry, "never-started")->is_null());
    EXPECT_TRUE(eventually([&] { return allocate_ports(*allocator, p.game_port, p.query_port).has_value(); }));
}

// By the time the spawn fails, a token and a port may already have been set aside. The checks at
// the end demand that all of it is undone and that no entry for the server remains.
TEST_F(DedicatedServers, ASpawnThatFailsLeavesNoTokenAndNoPort) {
    fs::create_directories(vdir() / "bin");
    write_file(vdir() / "bin/quillhaven-server", "not a program");
    // Read and write without execute permission makes the system refuse to run the file. The
    // message is compared only up to the colon, because what follows is the system's own wording.
    fs::permissions(vdir() / "bin/quillhaven-server", fs::perms::owner_read | fs::perms::owner_write);
    install_record_only();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().code(), "other");
    EXPECT_TRUE(row.error().display().starts_with("spawn " + (vdir() / "bin/quillhaven-server").string() + ": "))
        << row.error().display();
    EXPECT_TRUE(token_files().empty());
    EXPECT_TRUE(allocator->in_use.empty());
    EXPECT_TRUE(snapshot_running_servers(*registry).empty());
}

TEST_F(DedicatedServers, TakenPortsAreRefusedBeforeAnythingIsSpawned) {
    install();
    const ServerProfile p = profile();
    const std::uint16_t game = *p.game_port;
    const std::uint16_t query = *p.query_port;
    const std::string G = std::to_string(game);
    const std::string Q = std::to_string(query);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> take;  // holds the port for the case's length
        std::string message;
    };
    // Returns a function and does not take the port yet. All cases are built in one table, and if
    // each held its port from then on, the first case would meet the ports of the later ones as
    // well.
    auto held = [](std::uint16_t port, int type) {
        return [port, type]() -> std::shared_ptr<void> {
            auto h = std::make_shared<HeldPort>(port, type);
            EXPECT_TRUE(h->ok()) << port;
            return h;
        };
    };
    auto discovered_with = [&](std::uint16_t g, std::uint16_t q) {
        return [&, g, q]() -> std::shared_ptr<void> {
            // The record names this test process with its true start identity, so it counts as the
            // announcement of a living server. A record whose process is gone would hold no ports,
            // and the case would not be refused.
            const auto self = static_cast<std::uint32_t>(::getpid());
            DiscoveryRecord rec{1, "ext", "Elsewhere", "127.0.0.1", g, q, self, "t", "b", 1, true,
                                platform::process_identity(self).value()};
            {
                auto guard = lock_or_recover(watcher->records->mutex);
                watcher->records->by_id["ext"] = rec;
            }
            // The pointer is null, but a shared_ptr built with a deleter runs it all the same when
            // the last owner goes. Here that takes the made-up record out of the map at the end of
            // the case, just as HeldPort closes its socket.
            return std::shared_ptr<void>(nullptr, [&](void*) {
                auto guard = lock_or_recover(watcher->records->mutex);
                watcher->records->by_id.erase("ext");
            });
        };
    };
    // The expected text tells two sources of refusal apart: a port probed as taken, and a port
    // that a known server announces. In the announced cases the unused half is port 1, so that
    // only one port clashes. The fifth case has our game port appear as the other server's query
    // port, which must be refused as well.
    const Case cases[] = {
        {"game_port_tcp", held(game, SOCK_STREAM), "port " + G + " is in use by another program"},
        {"game_port_udp", held(game, SOCK_DGRAM), "port " + G + " is in use by another program"},
        {"query_port_tcp", held(query, SOCK_STREAM), "port " + Q + " is in use by another program"},
        {"discovered_game_port", discovered_with(game, 1), "game port " + G + " is already in use by a running server"},
        {"discovered_query_port_as_game", discovered_with(1, game),
         "game port " + G + " is already in use by a running server"},
        {"discovered_query_port", discovered_with(1, query),
         "query port " + Q + " is already in use by a running server"},
    };
    for (const auto& c : cases) {
        // The holder stays alive to the end of the loop body, so the port is released only after
        // the start was refused and all the checks are done.
        const auto holder = c.take();
        auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
        ASSERT_FALSE(row) << c.name;
        EXPECT_EQ(row.error().code(), "port_unavailable") << c.name;
        EXPECT_EQ(row.error().display(), c.message) << c.name;
        EXPECT_TRUE(allocator->in_use.empty()) << c.name;
        EXPECT_TRUE(snapshot_running_servers(*registry).empty()) << c.name;
        EXPECT_TRUE(token_files().empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(events)) << "nothing was spawned";

    // A second start of the same fixed-port profile while the first runs.
    auto first = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(first) << first.error().display();
    // With game port query + 1 and the same query port, the game port is free and only the query
    // port clashes. Without that shift, the game port check would answer first and the query
    // message would never be seen.
    ServerProfile other_game = p;
    other_game.game_port = static_cast<std::uint16_t>(query + 1);
    other_game.query_port = query;
    for (const auto& [again, message] : {std::pair{p, "game port " + G + " is already in use by a running server"},
                                         std::pair{other_game, "query port " + Q + " is already in use by a running server"}}) {
        auto second = start_dedicated_server(paths, registry, allocator, watcher, again);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code(), "port_unavailable");
        EXPECT_EQ(second.error().display(), message);
    }
    EXPECT_EQ(snapshot_running_servers(*registry).size(), 1u);
    // The allocator sets aside the game port alone, so the refusal of the query port cannot have
    // come from this set. It also shows that the two refused starts did not give back the port of
    // the server still running.
    EXPECT_EQ(allocator->in_use, std::set<std::uint16_t>{game});
}

// The stand-in holds its ports as a real server does: no second program can share them, and
// a port that is taken ends it at once.
TEST_F(DedicatedServers, TheStandInRefusesPortsThatAreTaken) {
    const std::uint16_t query = *profile().query_port;
    const std::uint16_t game = static_cast<std::uint16_t>(query - 1);
    const fs::path token_file = tmp / "standin.token";
    write_file(token_file, "secret");
    // A server that wrongly keeps running is killed, so that the test ends either way.
    auto exit_code_or_kill = [](platform::ChildProcess& child) {
        // Polling puts a limit on the waiting. A bare wait() would block for ever on a server that
        // wrongly keeps running. The values -1 and -2 lie outside the range of exit codes, 0 to
        // 255, so neither can pass for the expected 4.
        if (!eventually([&] { return platform::probe_process(child.pid()) == platform::Liveness::Gone; })) {
            (void)child.kill();
            (void)child.wait();
            return -1;
        }
        auto ended = child.wait();
        return ended ? ended->code : -2;
    };
    auto run = [&] {
        platform::SpawnOptions o;
        o.program = QH_DEDICATED_SERVER_PATH;
        o.args = {"--server", "--bind", "127.0.0.1", "--port", std::to_string(game), "--server-name", "S",
                  "--max-players", "4", "--server-id", "clash", "--query-bind", "127.0.0.1", "--query-port",
                  std::to_string(query), "--admin-token-file", token_file.string(), "--discovery-dir",
                  (tmp / "elsewhere").string(), "--no-a2s", "--no-public-player-names"};
        return platform::spawn_process(o);
    };
    struct Case {
        const char* name;
        std::uint16_t port;
        int type;
    };
    // Each round frees its port when h goes out of scope, so just one port is taken at a time. The
    // code 4 therefore shows that each of these three on its own is enough to end the server.
    for (const Case c : {Case{"game_tcp", game, SOCK_STREAM}, Case{"game_udp", game, SOCK_DGRAM},
                         Case{"query_tcp", query, SOCK_STREAM}}) {
        HeldPort h(c.port, c.type);
        ASSERT_TRUE(h.ok()) << c.name;
        auto child = run();
        ASSERT_TRUE(child) << c.name;
        EXPECT_EQ(exit_code_or_kill(*child), 4) << c.name;
    }
    // Nothing held: it runs, and a second one on the same ports cannot start beside it.
    auto first = run();
    ASSERT_TRUE(first);
    // Waits until the first server really holds its port. Otherwise the second could bind first,
    // and then the first would be the one to end with code 4.
    ASSERT_TRUE(eventually([&] { return platform::probe_port("127.0.0.1", query) == platform::PortState::Taken; }));
    auto second = run();
    ASSERT_TRUE(second);
    EXPECT_EQ(exit_code_or_kill(*second), 4);
    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    // A server asked to end by SIGTERM closes down by itself and reports 0. This also tells its
    // end apart from the clash above.
    EXPECT_EQ(first->wait()->code, 0);
}

// A second registry stands for the launcher after a restart: it finds the server through the
// record beside the token, and every admin action works on it as on its own.
TEST_F(DedicatedServers, AServerOfAnEarlierRunIsAdoptedWithItsAdminActions) {
    install();
    ::setenv("QH_SERVER_PLAYERS", "2", 1);
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    const std::string id = row->server_id;
    ASSERT_TRUE(eventually([&] { return discovered(id); }));
    ASSERT_TRUE(status_when_up(id));
    EXPECT_TRUE(fs::exists(admin_tokens_dir(root) / (id + ".json")));

    auto restarted = std::make_shared<ServerRegistry>();
    auto ports = std::make_shared<PortAllocator>();
    // Both objects start out empty, so all the rows below show was read from the tokens folder and
    // the discovery folder. The first registry still watches the same process, which is harmless:
    // both learn of the end.
    adopt_launched_servers(restarted, ports, admin_tokens_dir(root), discovery());
    auto rows = list_dedicated_servers(restarted, watcher);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_id, id);
    EXPECT_EQ(rows[0].source, "launcher");
    EXPECT_TRUE(rows[0].admin_available);
    EXPECT_EQ(rows[0].profile_name, "Evening");
    EXPECT_EQ(rows[0].ports.game, *p.game_port);
    // The time must be the one saved at the first start. Filling in the moment of adoption would
    // make a server that has run for hours look new.
    EXPECT_EQ(rows[0].started_at, row->started_at);
    EXPECT_EQ(ports->in_use, std::set<std::uint16_t>{*p.game_port});

    ASSERT_TRUE(kick_player(http, restarted, id, 1)) << "kick";
    ASSERT_TRUE(broadcast_message(http, restarted, id, "Back again")) << "broadcast";
    ASSERT_TRUE(eventually([&] { return event(events, "broadcast").has_value(); }));
    ASSERT_TRUE(stop_dedicated_server(http, restarted, id, true, 0u));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*restarted).empty(); }));
    EXPECT_TRUE(ports->in_use.empty());
    EXPECT_TRUE(eventually([&] { return token_files().empty(); })) << "token and record go with the server";
}

// A pid alone does not name a process for good, as the system hands it out again. The start time
// kept beside it settles whether the process is still the one that was started, and a forced stop
// has to compare both before it signals.
TEST_F(DedicatedServers, AForcedStopOfAnAdoptedServerKillsOnlyTheStartedProcess) {
    install();
    ::setenv("QH_SERVER_IGNORE_SHUTDOWN", "1", 1);
    auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
    ASSERT_TRUE(row) << row.error().display();
    const std::string id = row->server_id;
    auto restarted = std::make_shared<ServerRegistry>();
    auto ports = std::make_shared<PortAllocator>();
    adopt_launched_servers(restarted, ports, admin_tokens_dir(root), discovery());
    ASSERT_TRUE(get_running_server(*restarted, id));

    // The pid now seems to name another process: nothing is killed.
    {
        auto guard = lock_or_recover(restarted->mutex);
        // One tick off is enough to make the identity differ while the pid stays right, as if the
        // pid now belonged to a later process. The lock is needed because the registry is shared
        // with its own background work.
        restarted->servers.at(id).identity->start_ticks += 1;
    }
    ASSERT_TRUE(stop_dedicated_server(http, restarted, id, false, std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stop above reported success and yet killed nothing. Once the true start time is back,
    // the same call ends the server, so it was the identity alone that held it back.
    EXPECT_EQ(platform::probe_process(row->pid), platform::Liveness::Alive);
    {
        auto guard = lock_or_recover(restarted->mutex);
        restarted->servers.at(id).identity->start_ticks -= 1;
    }
    ASSERT_TRUE(stop_dedicated_server(http, restarted, id, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*restarted).empty(); }));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
}

// How servers are shipped: the program itself, or a launch script in front of it. A script
// that execs leaves the server under the script's pid; one that does not keeps the server as
// its child.
struct ServerKind {
    const char* name;
    const char* file;    // under the version folder's bin/
    const char* script;  // "" for the program itself; {} stands for the program's path
    const char* env = nullptr;  // a behaviour of the stand-in, set to 1
};

// An exec replaces the script, so the server keeps the pid the launcher was given. In sh_child
// there are commands after the program, so the shell has to stay as the parent and hand on the
// exit status. There the launcher's pid and the server's pid differ, which is the case that group
// kills exist for.
const ServerKind kServerKinds[] = {
    {"native", "quillhaven-server", ""},
    {"env_python", "start-server.py",
     "#!/usr/bin/env python3\nimport os, sys\nos.execv('{}', ['{}'] + sys.argv[1:])\n"},
    {"sh_exec", "start-server.sh", "#!/bin/sh\nexec '{}' \"$@\"\n"},
    {"sh_child", "start-server.sh", "#!/bin/sh\n'{}' \"$@\"\nstatus=$?\nexit $status\n"},
    {"ignores_sigterm", "quillhaven-server", "", "QH_SERVER_IGNORE_SIGTERM"},
};

// GoogleTest finds this function by its name when it prints a parameter. Without it the failure
// output would show the raw bytes of the struct.
void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

class ServerKinds : public DedicatedServers, public ::testing::WithParamInterface<ServerKind> {
protected:

    void install_kind() {
        install();
        const ServerKind& kind = GetParam();
        if (kind.env) ::setenv(kind.env, "1", 1);
        // The program itself needs no script, and the record written by install() already points
        // to it.
        if (*kind.script == '\0') return;
        std::string text = kind.script;
        // Replaces one placeholder at a time and searches from the front again, so the Python
        // text, which has two, is filled completely. The path put in must not contain {} itself,
        // or the loop would find it again and not end.
        for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
            text.replace(at, 2, QH_DEDICATED_SERVER_PATH);
        const fs::path script = vdir() / "bin" / kind.file;
        write_file(script, text);
        fs::permissions(script, fs::perms::owner_all);
        // Overwrites the record from install() so that the launcher starts the script. The link to
        // the program stays in the folder but is no longer what the record names.
        install_record_only(std::string("bin/") + kind.file);
    }
    // The launcher after a restart: a new registry and allocator that know only what the
    // earlier run left on disk.
    std::pair<RegistryPtr, AllocatorPtr> restart() {
        auto again = std::make_shared<ServerRegistry>();
        auto ports = std::make_shared<PortAllocator>();
        adopt_launched_servers(again, ports, admin_tokens_dir(root), discovery());
        // Kept for TearDown(), as in relaunch(). Unlike relaunch(), this calls the adoption
        // directly and runs no app set-up, so the clean-up steps of a start are not part of what
        // these tests see.
        restarts.push_back(again);
        return {again, ports};
    }
    // The pid the server itself announces: under a script without exec, the script's child.
    std::uint32_t announced_pid(const std::string& id) {
        for (const auto& r : snapshot_discovery_records(*watcher->records)) {
            if (r.server_id == id) return r.pid;
        }
        // 0 means the announcement has not been noticed. Tests wait for discovered() first, so
        // that they do not go on to probe pid 0 as if it were the server.
        return 0;
    }
    // The groups are killed before the base class gets its turn. The base signals only the started
    // pid of its own servers, and for sh_child that would end the shell while the server behind it
    // ran on and kept its ports.
    void TearDown() override {
        for (const auto& r : restarts) {
            for (const auto& s : snapshot_running_servers(*r)) {
                if (s.pid > 0) ::kill(-static_cast<pid_t>(s.pid), SIGKILL);
            }
        }
        for (const auto& s : snapshot_running_servers(*registry)) {
            if (s.pid > 0) ::kill(-static_cast<pid_t>(s.pid), SIGKILL);
        }
        // Must come last: it waits for the registry to empty, which can only happen after the
        // kills, and it then lets go of the watcher.
        DedicatedServers::TearDown();
    }
};

// However the server is shipped, a restarted launcher takes it back as its own, with Stop,
// Kill, Broadcast and kick.
TEST_P(ServerKinds, AServerBehindALaunchScriptIsAdoptedAfterARestart) {
    install_kind();
    ::setenv("QH_SERVER_PLAYERS", "2", 1);
    // Both ways of ending are tried within one test, each on a fresh server with fresh ports. The
    // waits at the end of a round make sure that nothing of the first server is left when the
    // second one starts.
    for (const bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "stop" : "kill");
        const ServerProfile p = profile();
        auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
        ASSERT_TRUE(row) << row.error().display();
        const std::string id = row->server_id;
        ASSERT_TRUE(eventually([&] { return discovered(id); }));
        ASSERT_TRUE(status_when_up(id));
        // Taken now, since the announcement goes away with the server. It is needed later to check
        // that the server itself has ended and not only the script whose pid is in the row.
        const std::uint32_t server_pid = announced_pid(id);

        auto [again, ports] = restart();
        auto rows = list_dedicated_servers(again, watcher);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].server_id, id);
        EXPECT_EQ(rows[0].source, "launcher");
        EXPECT_TRUE(rows[0].admin_available);
        EXPECT_EQ(ports->in_use.count(*p.game_port), 1u);
        EXPECT_TRUE(fs::exists(admin_tokens_dir(root) / (id + ".json"))) << "the record was swept away";

        auto kicked = kick_player(http, again, id, 1);
        EXPECT_TRUE(kicked) << kicked.error().display();
        auto told = broadcast_message(http, again, id, "Back again");
        EXPECT_TRUE(told) << told.error().display();
        auto stopped = stop_dedicated_server(http, again, id, graceful, 0u);
        ASSERT_TRUE(stopped) << stopped.error().display();
        ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*again).empty(); }));
        EXPECT_TRUE(eventually([&] { return platform::probe_process(row->pid) == platform::Liveness::Gone; }));
        EXPECT_TRUE(eventually([&] { return platform::probe_process(server_pid) == platform::Liveness::Gone; }));
        EXPECT_TRUE(eventually([&] { return token_files().empty(); })) << "token and record go with the server";
        // The first registry also has to notice the end. Otherwise it would still count the old
        // server as running when the next round starts one.
        ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
    }
    EXPECT_EQ(event(events, "broadcast").has_value(), true);
}

// A forced stop of a server this run started ends the server itself, not only a script in
// front of it, and its ports are free again.
TEST_P(ServerKinds, AForcedStopEndsTheWholeServer) {
    install_kind();
    ::setenv("QH_SERVER_IGNORE_SHUTDOWN", "1", 1);
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(eventually([&] { return discovered(row->server_id); }));
    ASSERT_TRUE(status_when_up(row->server_id));
    const std::uint32_t server_pid = announced_pid(row->server_id);
    ASSERT_TRUE(stop_dedicated_server(http, registry, row->server_id, false, std::nullopt));
    // This is checked before the registry, because the registry follows the started process. With
    // sh_child, killing just the shell would empty the registry while the server carried on.
    EXPECT_TRUE(eventually([&] { return platform::probe_process(server_pid) == platform::Liveness::Gone; }))
        << "the server itself still runs";
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
    // Starting the same profile again is the real proof that the ports are free: its port numbers
    // are fixed, so a leftover server would cause a refusal.
    auto again = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(stop_dedicated_server(http, registry, again->server_id, false, std::nullopt));
    EXPECT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
}

// Killed while no launcher ran, whatever the kind: the next launcher lists nothing of it, its
// ports are free and its profile starts again.
TEST_P(ServerKinds, AServerKilledWhileNoLauncherRanLeavesNothingBehind) {
    install_kind();
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    const std::string id = row->server_id;
    ASSERT_TRUE(eventually([&] { return discovered(id); }));
    ASSERT_TRUE(status_when_up(id));
    // Makes sure this kind is what it claims to be. If the server ended on SIGTERM, the kind would
    // be no different from the native one and its tests would prove nothing extra.
    if (std::string_view(GetParam().name) == "ignores_sigterm") {
        ASSERT_EQ(::kill(static_cast<pid_t>(row->pid), SIGTERM), 0);
        ASSERT_TRUE(status_when_up(id)) << "it ended on SIGTERM";
    }
    kill_as_if_no_launcher_ran(*row);

    Launcher next = relaunch();
    EXPECT_TRUE(list_dedicated_servers(next.registry, next.watcher).empty());
    EXPECT_FALSE(fs::exists(discovery() / (id + ".json")));
    EXPECT_TRUE(token_files().empty());
    // The allocator shows what the new launcher has set aside, while the probes below ask the
    // system itself. Both must be clear, because either one alone can refuse the next start.
    EXPECT_TRUE(next.allocator->in_use.empty());
    EXPECT_EQ(platform::probe_port("127.0.0.1", *p.game_port), platform::PortState::Free);
    EXPECT_EQ(platform::probe_port("127.0.0.1", *p.query_port), platform::PortState::Free);
    auto again = start_dedicated_server(paths, next.registry, next.allocator, next.watcher, p);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->ports.game, *p.game_port);
    ASSERT_TRUE(stop_dedicated_server(http, next.registry, again->server_id, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*next.registry).empty(); }));
}

// The kind's name becomes the end of the test name, so it may hold only letters, digits and
// underscores and must not occur twice in the table.
INSTANTIATE_TEST_SUITE_P(Kinds, ServerKinds, ::testing::ValuesIn(kServerKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A server of ours that died while no launcher ran leaves its token, its record and its
// announcement. The next run sweeps all three, and the profile starts again on its ports.
TEST_F(DedicatedServers, AServerThatDiedWhileNoLauncherRanIsSweptWithItsAnnouncement) {
    install();
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    const std::string id = row->server_id;
    ASSERT_TRUE(eventually([&] { return discovered(id); }));
    ASSERT_TRUE(status_when_up(id));
    // What the files were while it ran; with no launcher running, nobody would remove them.
    const fs::path announcement = discovery() / (id + ".json");
    std::map<fs::path, std::string> left;
    for (const auto& name : token_files()) left[admin_tokens_dir(root) / name] = read_file(admin_tokens_dir(root) / name);
    left[announcement] = read_file(announcement);
    ASSERT_EQ(left.size(), 3u);
    ::kill(static_cast<pid_t>(row->pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
    // Both have to settle before the files are written back. The watcher must have seen the
    // announcement disappear, or the wait further down would be met by the old record and not by
    // the restored file.
    ASSERT_TRUE(eventually([&] { return token_files().empty() && !discovered(id); }));
    for (const auto& [path, text] : left) write_file(path, text);
    ASSERT_TRUE(eventually([&] { return discovered(id); }));

    auto restarted = std::make_shared<ServerRegistry>();
    auto ports = std::make_shared<PortAllocator>();
    // The watcher's records are handed in so that the sweep can drop the dead server from them as
    // well as delete its file. That is why the list may be checked at once below, without waiting
    // for the watcher to notice the deletion.
    adopt_launched_servers(restarted, ports, admin_tokens_dir(root), discovery(), watcher->records.get());
    EXPECT_TRUE(token_files().empty());
    EXPECT_FALSE(fs::exists(announcement));
    EXPECT_TRUE(list_dedicated_servers(restarted, watcher).empty());
    auto again = start_dedicated_server(paths, restarted, ports, watcher, p);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(stop_dedicated_server(http, restarted, again->server_id, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*restarted).empty(); }));
}

// Only the announcement of the server that ended goes: a file under its name that announces
// another id stays, and so does every other server's.
TEST_F(DedicatedServers, TheSweepRemovesOnlyTheEndedServersOwnAnnouncement) {
    const std::string ended = "8c1c5e8e-2f7a-4a57-9d0c-0d7b0f7e1a01";
    const std::string other = "8c1c5e8e-2f7a-4a57-9d0c-0d7b0f7e1a02";
    // File name and announced id are separate parameters, so that a test can make them disagree.
    // The sweep has to go by the id inside the file.
    auto announce = [&](const std::string& file, const std::string& id) {
        DiscoveryRecord r;
        r.schema_version = 1;
        r.server_id = id;
        r.name = "Harbor";
        r.bind = "127.0.0.1";
        r.game_port = 47000;
        r.query_port = 47001;
        r.pid = 1;
        r.started_at = "2026-12-16T21:00:00Z";
        write_file(discovery() / (file + ".json"), qh::json::dump_pretty(r));
    };
    announce(ended, other);  // not the ended server's announcement, whatever its name
    announce(other, other);
    // The file named after the ended server announces the other id, so it must survive this call.
    // The next call names an id that matches both the file name and its content, and only then is
    // a file removed.
    forget_announcement(discovery(), ended, nullptr);
    EXPECT_TRUE(fs::exists(discovery() / (ended + ".json")));
    forget_announcement(discovery(), other, nullptr);
    EXPECT_FALSE(fs::exists(discovery() / (other + ".json")));
    // None of these is a usable server id: one is empty and the others mean something in a path.
    // With ../x, for example, the name would lead out of the discovery folder. The calls must
    // simply do nothing.
    for (const std::string bad : {"", "../x", "."}) forget_announcement(discovery(), bad, nullptr);
    EXPECT_TRUE(fs::exists(discovery() / (ended + ".json")));
}

// An announcement whose process is gone no longer holds the ports it names.
TEST_F(DedicatedServers, AnAnnouncementOfAGoneProcessHoldsNoPorts) {
    install();
    const ServerProfile p = profile();
    platform::SpawnOptions o;
    // A program that ends at once gives a pid that really existed. After wait() has collected it,
    // the pid names no process, which is what the announcement below needs.
    o.program = "/bin/true";
    auto gone = platform::spawn_process(o);
    ASSERT_TRUE(gone);
    const auto gone_pid = static_cast<std::uint32_t>(gone->pid());
    ASSERT_TRUE(gone->wait());
    DiscoveryRecord r;
    r.schema_version = 1;
    r.server_id = "8c1c5e8e-2f7a-4a57-9d0c-0d7b0f7e1a03";
    r.name = "Left behind";
    r.bind = "127.0.0.1";
    r.game_port = *p.game_port;
    r.query_port = *p.query_port;
    r.pid = gone_pid;
    r.started_at = "2026-12-16T21:00:00Z";
    write_file(discovery() / (r.server_id + ".json"), qh::json::dump_pretty(r));
    // The start must not succeed merely because the announcement was not seen yet. Once the
    // watcher holds it, a successful start shows that it was judged and found to hold nothing.
    ASSERT_TRUE(eventually([&] { return discovered(r.server_id); }));
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(stop_dedicated_server(http, registry, row->server_id, false, std::nullopt));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
}

// A record that cannot tell whether its server still runs (written without the start time and
// boot id) is kept by the next launcher, and so are its token and its announcement.
TEST_F(DedicatedServers, AServerThatCannotBeJudgedKeepsItsFiles) {
    install();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(eventually([&] { return discovered(row->server_id); }));
    const fs::path record = admin_tokens_dir(root) / (row->server_id + ".json");
    // Only the record loses its start time and boot id; the token and the announcement are put
    // back as they were. The pid in the record is then all that is left, and a pid that names no
    // process now does not prove whose it was.
    kill_as_if_no_launcher_ran(*row, [&](const fs::path& path, std::string& text) {
        if (path != record) return;
        auto j = json::parse(text);
        j.erase("process_start_ticks");
        j.erase("boot_id");
        text = j.dump(2);
    });
    const auto kept = token_files();
    Launcher next = relaunch();
    EXPECT_EQ(token_files(), kept);
    EXPECT_TRUE(fs::exists(discovery() / (row->server_id + ".json")));
    // Keeping the files does not mean adopting the server. It gets no entry, so no admin action
    // can reach a process nobody can be sure of.
    EXPECT_TRUE(snapshot_running_servers(*next.registry).empty());
}

// After a reboot or a pid wrap, the pid of a dead server's announcement names another process.
// Neither an announcement of ours nor another's then holds ports or makes a row, and that
// process is never signalled.
TEST_F(DedicatedServers, AnAnnouncementWhosePidNowNamesAStrangerHoldsNothing) {
    install();
    const ServerProfile own = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, own);
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(eventually([&] { return discovered(row->server_id); }));
    ASSERT_TRUE(status_when_up(row->server_id));

    // A long-running process that has nothing to do with any server. It starts after our server
    // did, just like a process that was given a reused pid.
    platform::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"600"};
    auto stranger = platform::spawn_process(o);
    ASSERT_TRUE(stranger);
    const auto stranger_pid = static_cast<std::uint32_t>(stranger->pid());
    // Its files as our server left them, but its pid is the stranger's now.
    kill_as_if_no_launcher_ran(*row, [&](const fs::path& path, std::string& text) {
        // Changes the record and the announcement, which are both JSON, and leaves the token text
        // alone. The record keeps the start time of the dead server, so pid and start time no
        // longer fit together.
        if (path.extension() != ".json") return;
        auto j = json::parse(text);
        j["pid"] = stranger_pid;
        text = j.dump(2);
    });
    // And the announcement of a server some other program started, with the same pid.
    const ServerProfile other = profile();
    // This one never had a record or a token of ours, so the file in the discovery folder is all
    // there is to judge it by.
    DiscoveryRecord r{1, "8c1c5e8e-2f7a-4a57-9d0c-0d7b0f7e1a04", "Elsewhere", "127.0.0.1", *other.game_port,
                      *other.query_port, stranger_pid, "2026-12-16T21:00:00Z", "b", 8, false};
    write_file(discovery() / (r.server_id + ".json"), qh::json::dump_pretty(r));
    // Both were last written before the stranger started.
    for (const auto& id : {row->server_id, r.server_id}) {
        const fs::path file = discovery() / (id + ".json");
        // Both files were really written after the stranger started, so their times would speak
        // for it as their author. An hour back puts them before its start, as they would be after
        // a true reuse of the pid.
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    }

    Launcher next = relaunch();
    EXPECT_TRUE(list_dedicated_servers(next.registry, next.watcher).empty());
    EXPECT_FALSE(fs::exists(discovery() / (row->server_id + ".json"))) << "ours is swept";
    EXPECT_TRUE(token_files().empty());
    // Each profile carries the ports of one of the two stale announcements. Both starts have to
    // succeed, which shows that neither announcement blocks its ports.
    for (const ServerProfile& p : {own, other}) {
        auto started = start_dedicated_server(paths, next.registry, next.allocator, next.watcher, p);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_TRUE(stop_dedicated_server(http, next.registry, started->server_id, false, std::nullopt));
        ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*next.registry).empty(); }));
    }
    // The id comes from a foreign announcement, so there is no entry to stop and the call must
    // fail. Going by the announced pid instead would hit the stranger.
    EXPECT_FALSE(stop_dedicated_server(http, next.registry, r.server_id, false, std::nullopt));
    EXPECT_EQ(platform::probe_process(stranger_pid), platform::Liveness::Alive);
    // The first signal it gets is ours.
    auto ended = stranger->kill_and_reap();
    ASSERT_TRUE(ended);
    // For a process ended by a signal, code holds the signal number. Had anything earlier ended
    // the stranger in another way, the code or the flag would be different here.
    EXPECT_TRUE(ended->signalled);
    EXPECT_EQ(ended->code, SIGKILL);
}

// A version whose server runs is refused as a running game's is, naming the server, whether
// this run started it or took it back after a restart; once it has ended the delete goes on.
TEST_F(DedicatedServers, AVersionWhoseServerRunsIsNotDeleted) {
    install();
    ::setenv("QH_SERVER_IGNORE_SHUTDOWN", "1", 1);
    auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
    ASSERT_TRUE(row) << row.error().display();
    // The same server is now known to two registries, one that started it and one that adopted it.
    // The loop below runs the delete against each, so that the refusal is shown not to depend on
    // how the entry came about.
    auto restarted = std::make_shared<ServerRegistry>();
    adopt_launched_servers(restarted, std::make_shared<PortAllocator>(), admin_tokens_dir(root), discovery());
    ASSERT_TRUE(get_running_server(*restarted, row->server_id));
    // Builds an app that holds the state the command works with, and only the server registry
    // differs from call to call. No running game is registered, so a refusal can come from the
    // server alone.
    auto app_with = [&](const RegistryPtr& servers) {
        auto app = std::make_shared<qh::testing::FakeApp>();
        app->state().manage(paths);
        app->state().manage(std::make_shared<RunningGames>());
        app->state().manage(std::make_shared<DataSizeCache>());
        app->state().manage(servers);
        return app;
    };
    for (const auto& [name, servers] : {std::pair{"started", registry}, std::pair{"adopted", restarted}}) {
        auto answer = qh::testing::invoke(app_with(servers), "delete_version", {{"version", kVersion}});
        ASSERT_TRUE(answer.handled) << name;
        EXPECT_FALSE(answer.resolved) << name << ": " << answer.value.dump();
        EXPECT_EQ(answer.value["kind"], "version_running") << name;
        // The text names the server and its profile, so that the user knows which one to stop.
        // Both come from the registry entry, and an adopted server must therefore have kept them
        // through its record.
        EXPECT_EQ(answer.value["message"],
                  "Version '1.0.0' is in use by the dedicated server \"Harbor\" (profile Evening) \u2014 stop it before deleting")
            << name;
        EXPECT_TRUE(fs::exists(vdir() / "bin/quillhaven-server")) << name;
    }
    ASSERT_TRUE(stop_dedicated_server(http, restarted, row->server_id, false, std::nullopt));
    // Both registries are waited for, because each learns of the end on its own. The delete below
    // uses the first one and would still be refused if that entry lingered.
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*registry).empty(); }));
    ASSERT_TRUE(eventually([&] { return snapshot_running_servers(*restarted).empty(); }));
    auto answer = qh::testing::invoke(app_with(registry), "delete_version", {{"version", kVersion}});
    EXPECT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_FALSE(fs::exists(vdir()));
}

// Goes through the checks that come before a server is spawned, from a missing version to an
// executable that cannot be used. Each must give its own error kind and leave no port set aside.
TEST_F(DedicatedServers, StartRefusesWhatIsNotInstalledOrNotAServer) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* kind;
        std::string message;
    };
    const std::string missing_at = "server executable missing at " + (vdir() / "bin/nothing").string();
    // Messages are compared as prefixes, so an empty one accepts any text and only the kind
    // counts, as for the broken JSON. The path ..\..\x appears in its message in quotes with each
    // backslash doubled. The folder case shows that the executable has to be a file: bin exists,
    // yet it is reported as missing.
    const Case cases[] = {
        {"not_installed", [] {}, "not_installed", "Version '1.0.0' is not installed"},
        {"no_record", [&] { fs::create_directories(vdir()); }, "not_installed", "Version '1.0.0' is not installed"},
        {"bad_record", [&] { write_file(vdir() / ".install.json", "{"); }, "json", ""},
        {"no_server_exe", [&] { install(nullptr); }, "other", "version '1.0.0' has no server executable in its manifest"},
        {"escaping_path", [&] { install("..\\..\\x"); }, "install_corrupt",
         "Installed version is incomplete or corrupt: invalid server_exe path \"..\\\\..\\\\x\": "},
        {"folder", [&] { install("bin"); }, "other", "server executable missing at " + (vdir() / "bin").string()},
        {"missing", [&] { install("bin/nothing"); }, "other", missing_at},
    };
    for (const auto& c : cases) {
        // Each case starts from no version folder at all. This is also what allows install() to be
        // called repeatedly, since its link must not exist yet.
        fs::remove_all(vdir());
        c.prepare();
        auto row = start_dedicated_server(paths, registry, allocator, watcher, profile());
        ASSERT_FALSE(row) << c.name;
        EXPECT_EQ(row.error().code(), c.kind) << c.name;
        EXPECT_TRUE(row.error().display().starts_with(c.message)) << c.name << ": " << row.error().display();
        EXPECT_TRUE(allocator->in_use.empty()) << c.name;
    }
}

TEST_F(DedicatedServers, AnUnreadableSettingsFileGivesThePortBack) {
    install();
    // A folder in place of the file fails to read for every user. Taking away the read permission
    // would not stop a test that runs as root.
    fs::create_directories(root / "config/settings.json");  // exists, cannot be read as a file
    const ServerProfile p = profile();
    auto row = start_dedicated_server(paths, registry, allocator, watcher, p);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().code(), "io");
    EXPECT_TRUE(allocator->in_use.empty());
    EXPECT_TRUE(token_files().empty());
}

TEST_F(DedicatedServers, AnExternalServerComesAndGoesWithItsFile) {
    // The game port below the query port is bound on every address: it must be free too.
    std::uint16_t query = 0;
    while (query == 0) {
        query = free_loopback_port();
        if (platform::probe_port("0.0.0.0", static_cast<std::uint16_t>(query - 1)) != platform::PortState::Free) query = 0;
    }
    const fs::path token_file = tmp / "external.token";
    write_file(token_file, "external-secret\n");
    platform::SpawnOptions o;
    o.program = QH_DEDICATED_SERVER_PATH;
    o.args = {"--server", "--bind", "0.0.0.0", "--port", std::to_string(query - 1), "--server-name", "Elsewhere",
              "--max-players", "4", "--server-id", "ext-1", "--query-bind", "127.0.0.1", "--query-port",
              std::to_string(query), "--admin-token-file", token_file.string(), "--discovery-dir",
              discovery().string(), "--no-a2s", "--no-public-player-names"};
    ::setenv("QH_SERVER_BUILD_VERSION", "0.9.9", 1);
    auto child = platform::spawn_process(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return discovered("ext-1"); }));
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.source, "external");
    EXPECT_FALSE(r.profile_name);
    EXPECT_FALSE(r.version);
    EXPECT_FALSE(r.admin_available);
    EXPECT_EQ(r.build_version, "0.9.9");
    EXPECT_EQ(r.max_players, 4u);
    EXPECT_EQ(r.pid, static_cast<std::uint32_t>(child->pid()));
    // The missing values must be written as null and not left out, so that whoever reads the rows
    // finds the same fields for external servers as for the launcher's own.
    EXPECT_EQ(qh::json::dump_compact(r).find(R"("profile_name":null,"version":null)") != std::string::npos, true);

    auto status = status_when_up("ext-1");  // bind 0.0.0.0: asked at 127.0.0.1
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->name, "Elsewhere");
    const std::string refusal =
        "no managed server with id ext-1; admin actions are only available for launcher-spawned servers";
    // The broadcast carries a blank message and is still refused for its unknown server, so the
    // registry is asked first. The query with EXT-1 shows that ids are compared with regard to
    // case.
    const std::pair<LauncherError, std::string> refused[] = {
        {kick_player(http, registry, "ext-1", 1).error(), refusal},
        {broadcast_message(http, registry, "ext-1", "  ").error(), refusal},
        {stop_dedicated_server(http, registry, "ext-1", false, {}).error(), "no managed server with id ext-1"},
        {query_dedicated_server(http, registry, watcher, "EXT-1").error(), "server EXT-1 not found"},
    };
    for (const auto& [error, message] : refused) {
        EXPECT_EQ(error.code(), "server_not_found") << message;
        EXPECT_EQ(error.display(), message);
    }

    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_TRUE(eventually([&] { return list().empty(); }));
}

// ---- error texts against fake servers -------------------------------------------------------

// An HTTP server on 127.0.0.1 whose answers the test sets.
class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // One route takes each GET and POST whatever its path, notes the request and then lets the
    // test's handler answer. The port is bound before the thread starts, so port() is valid at
    // once, and the constructor returns only when the server is running.
    FakeServer() {
        auto route = [this](const httplib::Request& q, httplib::Response& r) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({q.method + " " + q.path, q.get_header_value("Authorization"), q.body,
                                     q.get_header_value("Content-Type")});
            }
            // The handler is copied under the lock and called outside it. Some handlers sleep for
            // seconds, and holding the lock for that long would block answer() and requests() in
            // the test's own thread.
            Handler h;
            {
                std::lock_guard lock(mutex_);
                h = handler_;
            }
            if (h) h(q, r);
        };
        server_.Get(".*", route);
        server_.Post(".*", route);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes the listening call return, and only then can the join finish. The thread uses
    // the other members, so it has to be over before they are destroyed.
    ~FakeServer() {
        server_.stop();
        thread_.join();
    }
    void answer(Handler h) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(h);
    }
    struct Seen {
        std::string line, authorization, body, content_type;
    };
    // Hands out a copy, so the test can walk through it while further requests arrive.
    std::vector<Seen> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Handler handler_;
    std::vector<Seen> requests_;
};

// An empty body is not set at all, so the answer then carries no content type either. That is what
// a 204 should look like.
void reply(httplib::Response& r, int status, const std::string& body = "", const char* type = "text/plain") {
    r.status = status;
    if (!body.empty()) r.set_content(body, type);
}

TEST_F(DedicatedServers, StatusFailuresSayWhereTheyHappened) {
    FakeServer fake;
    // Put straight into the watcher's map, without a file, so that the query goes to the fake
    // server. All three records are made from this one by changing a few fields between the
    // insertions, each of which stores a copy.
    DiscoveryRecord rec{1, "ext", "Fake", "127.0.0.1", 1, fake.port(), 1, "t", "b", 1, true};
    {
        auto guard = lock_or_recover(watcher->records->mutex);
        watcher->records->by_id["ext"] = rec;
        // This record keeps the fake server's port but has a bind address with a path and a query
        // part. Pasted into a URL it would change where the request goes, so it has to be refused
        // before anything is sent.
        rec.server_id = "evil";
        rec.bind = "evil.example/admin?x";
        watcher->records->by_id["evil"] = rec;
        rec.server_id = "dead";
        rec.bind = "127.0.0.1";
        // A port that was just found free has no listener, so the connection itself fails. This is
        // the failure before any answer exists.
        rec.query_port = free_loopback_port();
        watcher->records->by_id["dead"] = rec;
    }
    // Parsing the text and writing it out again makes the test stop here if ServerStatus needs a
    // field that the text lacks, not later with a puzzling status error.
    const std::string ok_body = qh::json::dump_compact(qh::json::parse<ServerStatus>(
        R"({"server_id":"other-id","name":"n","bind":"b","game_port":1,"query_port":2,"max_players":3,"player_count":0,)"
        R"("tick_rate_hz":30,"build_version":"v","uptime_seconds":1,"started_at":"t","public_player_names":false,)"
        R"("a2s_enabled":true,"pid":5})").value());
    struct Case {
        const char* name;
        FakeServer::Handler handler;
        std::string prefix;  // of the message; "" means success
        std::string suffix;
    };
    // The prefix tells how far the exchange got: no answer head gives status request, a head
    // without a usable body gives status body, and a body that does not parse gives status parse.
    // The redirect points to a port nobody is expected to serve, so following it would not end in
    // a 302. The huge body is 1048576 + 10 bytes of spaces, and each byte that is not UTF-8 shows
    // up as one replacement character.
    const Case cases[] = {
        {"ok", [&](auto&, auto& r) { reply(r, 200, ok_body, "application/json"); }, "", ""},
        {"server_error", [](auto&, auto& r) { reply(r, 500, "{\"fine\":true}"); }, "/status returned HTTP 500 Internal Server Error", ""},
        {"redirect_is_an_answer", [](auto&, auto& r) { r.set_redirect("http://127.0.0.1:9/status"); }, "/status returned HTTP 302 Found", ""},
        {"no_content", [](auto&, auto& r) { reply(r, 204); }, "status parse: ", "; body="},
        {"not_utf8", [](auto&, auto& r) { reply(r, 200, "bad \xFF\xFE end"); }, "status parse: ", "; body=bad \uFFFD\uFFFD end"},
        {"huge_body", [](auto&, auto& r) { reply(r, 200, std::string((1 << 20) + 10, ' ')); }, "status body: ", ""},
        {"head_too_late", [](auto&, auto& r) { std::this_thread::sleep_for(std::chrono::milliseconds(2600)); reply(r, 200, "{}"); },
         "status request: ", ""},
        {"body_too_late",
         [](auto&, auto& r) {
             // Sending one byte first gets the head and the start of the body out to the client,
             // and only then does the answer stall. That separates this case from the one before,
             // where even the head comes too late.
             r.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                 sink.write("{", 1);
                 std::this_thread::sleep_for(std::chrono::milliseconds(2600));
                 sink.done();
                 return true;
             });
         },
         "status body: ", ""},
    };
    for (const auto& c : cases) {
        fake.answer(c.handler);
        auto s = query_dedicated_server(http, registry, watcher, "ext");
        if (c.prefix.empty()) {
            ASSERT_TRUE(s) << c.name << ": " << s.error().display();
            // The server was asked for as ext and answered with another id. The answer is passed
            // on as it came, without being corrected or refused.
            EXPECT_EQ(s->server_id, "other-id") << "returned unchanged";
            continue;
        }
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().code(), "other");
        EXPECT_TRUE(s.error().display().starts_with(c.prefix)) << c.name << ": " << s.error().display();
        EXPECT_TRUE(s.error().display().ends_with(c.suffix)) << c.name << ": " << s.error().display();
    }
    auto refused = query_dedicated_server(http, registry, watcher, "dead");
    EXPECT_TRUE(refused.error().display().starts_with("status request: ")) << refused.error().display();
    // The refusal of the odd bind address is proved by the count: the record carries the fake
    // server's port, and the number of requests seen there must not grow.
    const std::size_t before = fake.requests().size();
    auto evil = query_dedicated_server(http, registry, watcher, "evil");
    EXPECT_EQ(evil.error().display(),
              "status request: bind address \"evil.example/admin?x\" is neither an IP address nor a host name");
    EXPECT_EQ(fake.requests().size(), before);
    for (const auto& seen : fake.requests()) {
        EXPECT_EQ(seen.line, "GET /status");
        EXPECT_EQ(seen.authorization, "") << "the status request carries no token";
    }
}

TEST_F(DedicatedServers, AdminRequestsCarryTheTokenAndReportFailures) {
    // A proxy in the environment must never see a request to a local server.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    // The client is built while the proxy variables are set, since that is when it could pick them
    // up. If it did, the admin requests below would go to port 9 and fail to reach the fake
    // server.
    http = HttpClient::build().value();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");

    FakeServer fake;
    const fs::path token_file = admin_tokens_dir(root) / "t.token";
    write_file(token_file, "tok-123\n");
    // An entry made by hand, with just what the admin calls need: the id, the token file and the
    // query port. Pid 0 marks that there is no process behind it, so TearDown() leaves it alone.
    RunningServer s;
    s.server_id = "S1";
    s.admin_token_file = token_file;
    s.ports.query = fake.port();
    s.pid = 0;
    registry->servers["S1"] = s;

    fake.answer([](auto&, auto& r) { reply(r, 204); });
    ASSERT_TRUE(stop_dedicated_server(http, registry, "S1", true, std::nullopt));
    ASSERT_TRUE(stop_dedicated_server(http, registry, "S1", true, 0u));
    ASSERT_TRUE(kick_player(http, registry, "S1", -1));
    ASSERT_TRUE(broadcast_message(http, registry, "S1", "  hi  all \n"));
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The grace is 2 when none is given and 0 when 0 is given. The peer id -1 goes through as it
    // is, leaving the judgement to the server. The message is trimmed outside only. The token file
    // ends with a line break, which must not reach the header.
    const std::pair<const char*, const char*> want[] = {
        {"POST /admin/shutdown", R"({"grace_seconds":2})"},
        {"POST /admin/shutdown", R"({"grace_seconds":0})"},
        {"POST /admin/kick", R"({"peer_id":-1})"},
        {"POST /admin/broadcast", R"({"message":"hi  all"})"},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].line, want[i].first);
        EXPECT_EQ(seen[i].body, want[i].second);
        EXPECT_EQ(seen[i].authorization, "Bearer tok-123");
        EXPECT_EQ(seen[i].content_type, "application/json");
    }

    // The server's explanation is not repeated for broadcast and shutdown, where the status line
    // alone is shown. A refused kick does quote it, as the 404 below shows, because the reason is
    // what the user needs there.
    fake.answer([](auto&, auto& r) { reply(r, 401, "who are you"); });
    EXPECT_EQ(broadcast_message(http, registry, "S1", "x").error().display(), "broadcast returned HTTP 401 Unauthorized");
    EXPECT_EQ(stop_dedicated_server(http, registry, "S1", true, {}).error().display(),
              "graceful shutdown returned HTTP 401 Unauthorized");
    fake.answer([](auto&, auto& r) { reply(r, 404, "no such peer \xFF"); });
    EXPECT_EQ(kick_player(http, registry, "S1", 3).error().display(), "kick returned HTTP 404 Not Found: no such peer \uFFFD");
    // A huge body: the message shows its start, the log keeps it as capped. A cut never splits
    // a character.
    for (const std::string& unit : {std::string("k"), std::string("\u00e9")}) {
        log::LogCapture capture;
        // Filled to at least 50 MiB, once with a letter of one byte and once with one of two
        // bytes. With the second, a cut after an odd number of bytes would leave half a character,
        // which the ending checked below would reveal.
        std::string body;
        while (body.size() < (50u << 20)) body += unit;
        fake.answer([&](auto&, auto& r) { reply(r, 418, body); });
        const std::string long_kick = kick_player(http, registry, "S1", 3).error().display();
        const std::string head = "kick returned HTTP 418 I'm a teapot: ";
        EXPECT_TRUE(long_kick.starts_with(head + unit + unit)) << long_kick.substr(0, 80);
        EXPECT_TRUE(long_kick.ends_with(unit + "\u2026")) << long_kick.substr(long_kick.size() - 10);
        // At most 300 bytes of the body follow the fixed head, and the ellipsis takes another 3
        // bytes in UTF-8.
        EXPECT_LE(long_kick.size(), head.size() + 300 + 3);
        const auto lines = capture.lines();
        const auto logged = std::ranges::find_if(
            lines, [](const std::string& l) { return l.find("server reply body") != std::string::npos; });
        ASSERT_NE(logged, lines.end());
        // The log line has to hold the capped body in full. The 1024 bytes allowed beyond the cap
        // leave room for the rest of the line, but not for the 50 MiB.
        EXPECT_GE(logged->size(), kServerBodyCap) << "the log keeps the capped body";
        EXPECT_LT(logged->size(), kServerBodyCap + 1024);
    }
    // The answer is held back for 3.6 seconds, longer than an admin call is willing to wait, so
    // the failure is reported as one of the request and not as a status code.
    fake.answer([](auto&, auto& r) { std::this_thread::sleep_for(std::chrono::milliseconds(3600)); reply(r, 200); });
    EXPECT_TRUE(broadcast_message(http, registry, "S1", "x").error().display().starts_with("broadcast request: "));

    // The message check comes before the token, the registry before both.
    fs::remove(token_file);
    // The token file is gone by now, yet the complaint is about the message, so the message is
    // looked at before the token. The last of these calls has both an unknown id and an empty
    // message and reports the id.
    EXPECT_EQ(broadcast_message(http, registry, "S1", " \n\t ").error().display(), "message is empty");
    EXPECT_TRUE(kick_player(http, registry, "S1", 1).error().display().starts_with("admin token at " + token_file.string() + " unreadable: "));
    EXPECT_EQ(broadcast_message(http, registry, "nope", "").error().display(),
              "no managed server with id nope; admin actions are only available for launcher-spawned servers");
    // A line break inside the token would end the header and begin a new one of the file's
    // choosing. Only the break at the very end may be cut off; one in the middle makes the token
    // unusable.
    write_file(token_file, "tok\r\nX-Injected: 1");
    EXPECT_EQ(kick_player(http, registry, "S1", 1).error().display(),
              "admin token at " + token_file.string() + " unreadable: it contains control characters");
    // Forced stop of a record whose process id cannot name a process: refused before any signal.
    EXPECT_TRUE(stop_dedicated_server(http, registry, "S1", false, {}).error().display().starts_with("kill 0: "));
}

}  // namespace
}  // namespace qh
