// Runs build/bin/quillhaven-invoke as a separate process against a throwaway data root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// Runs the tool as a real child process and judges it by its exit status, its two output streams
// and the log and folders it leaves under the data root. A test takes an empty directory from
// fresh() and hands it to run(), which starts the tool, waits for it and returns copies of what it
// wrote. Tests that need the process still alive, or a data home that differs from the output
// folder, call start() and Child::wait() themselves. State carries over between runs only through
// the data home, so runs sharing one see each other's config, lock and log.
extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(QH_BIN_DIR) + "/quillhaven-invoke";

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Child {
    pid_t pid = -1;
    fs::path out, err;
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal gives 128 plus the signal number, as shells do: SIGTERM (15)
        // becomes 143. A crash therefore cannot pass for the 0, 1 or 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Starts the tool with XDG_DATA_HOME=`data_home` and its output in files under `dir`.
Child start(const fs::path& data_home, const fs::path& dir, const std::vector<std::string>& args,
            const std::string& tag) {
    Child c;
    c.out = dir / (tag + ".out");
    c.err = dir / (tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens these as its stdout and stderr. O_TRUNC means that reusing a tag in the same
    // folder replaces the earlier output.
    posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env_store;
    // Copies the caller's environment without these two variables, so a setting in the developer's
    // shell cannot redirect the data root or reach the tool as LAUNCHER_LOG. XDG_DATA_HOME is then
    // added back with the test's own value.
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("LAUNCHER_LOG=")) env_store.emplace_back(v);
    }
    env_store.push_back("XDG_DATA_HOME=" + data_home.string());
    env_store.push_back("NO_COLOR=1");
    // Pointers are taken only once env_store is complete, since a later push_back could move the
    // strings and leave them dangling. The array must end in a null pointer, as must argv below.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {kTool};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&c.pid, kTool.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

struct Run {
    int status;
    std::string out, err;
};

// Output files go into the data home itself, so that directory must already exist. Their text is
// read after the child has exited, when it is complete.
Run run(const fs::path& data_home, const std::vector<std::string>& args, const std::string& tag = "run") {
    Child c = start(data_home, data_home, args, tag);
    const int status = c.wait();
    return {status, read_text(c.out), read_text(c.err)};
}

// The process id keeps test processes running at the same time apart, and remove_all clears
// anything left under a reused id.
fs::path fresh(const std::string& name) {
    fs::path p = fs::path(::testing::TempDir()) / ("qh_invoke_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The date suffix of the log file's name, which is in UTC and so can differ from the local date.
std::string utc_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

TEST(InvokeToolTest, GetConfigOnAFreshRoot) {
    const fs::path home = fresh("fresh");
    auto r = run(home, {"get_config"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"command":"get_config","resolve":{"manifest_base_url":"https://releases.quillhaven.example/tooling/releases/","channel":"qa","last_played_version":null,"use_steam":true,"server_profiles":[]}})"
              "\n");
    const fs::path root = home / "com.quillhaven.launcher";
    for (const char* dir : {"config", "cache", "downloads", "staging", "versions", "store", "runtime/locks",
                            "runtime/running", "logs"}) {
        EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    }
    const std::string log = read_text(root / "logs" / ("launcher.log." + utc_today()));
    const std::string first = log.substr(0, log.find('\n'));
    // The root path is escaped before it joins the pattern: "com.quillhaven" becomes
    // "com\.quillhaven", so its dots match only dots.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quillhaven_launcher_lib: launcher starting version="0\.7\.0" root=)" +
                          std::regex_replace(root.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    EXPECT_TRUE(std::regex_match(first, line)) << first;
}

TEST(InvokeToolTest, CommandsShareOneProcessAndRejectionsSetTheStatus) {
    const fs::path home = fresh("sequence");
    // Six commands but five answers, because wait prints nothing. The rejected set_use_steam does
    // not stop the sequence: get_config still runs and shows the channel saved by the first
    // command. One rejection is enough to make the status 1.
    auto r = run(home, {"set_channel", R"({"channel":"nightly"})", "wait", R"({"ms":20})", "set_use_steam", "{}",
                        "get_config", "No_such_command", "set_last_played"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 5u) << r.out;
    EXPECT_TRUE(got[0].starts_with(R"({"command":"set_channel","resolve":{"manifest_base_url":)")) << got[0];
    EXPECT_EQ(got[1],
              R"({"command":"set_use_steam","reject":"invalid args `enabled` for command `set_use_steam`: command set_use_steam missing required key enabled"})");
    EXPECT_NE(got[2].find(R"("channel":"nightly")"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], R"({"command":"No_such_command","reject":"Command No_such_command not found"})");
    EXPECT_TRUE(got[4].starts_with(R"({"command":"set_last_played","resolve":)")) << got[4];
}

// The argument text is read as the window reads a page call: a repeated key is refused, at
// the top or deeper, never settled by keeping the last.
TEST(InvokeToolTest, ARepeatedKeyIsRefusedAsTheWindowRefusesIt) {
    const fs::path home = fresh("repeated");
    auto r = run(home, {"set_channel", R"({"channel":"beta","channel":"nightly"})", "get_config"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find(R"({"command":"set_channel","reject":"invalid args `channel` for command `set_channel`: duplicate field `channel`"})"),
              std::string::npos)
        << r.out;
    // The get_config answer is in this output too, so a saved second value would show up here.
    EXPECT_EQ(r.out.find("nightly"), std::string::npos) << "neither value was saved: " << r.out;
    // Text that does not parse ends with status 2, unlike the repeated key above, which is
    // reported as a rejected command with status 1.
    auto bad = run(home, {"set_channel", R"({"channel":)"}, "bad");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("not a JSON object"), std::string::npos) << bad.err;
}

TEST(InvokeToolTest, ArgumentsCanNameMembersOfEarlierAnswers) {
    const fs::path home = fresh("substitute");
    // "@set_channel.channel" is replaced by the channel member of set_channel's answer, so
    // set_last_played receives "nightly" as its version.
    auto r = run(home, {"set_channel", R"({"channel":"nightly"})", "set_last_played", R"({"version":"@set_channel.channel"})",
                        "set_channel", R"({"channel":"@nothing.channel"})"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("last_played_version":"nightly")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("channel":"@nothing.channel")"), std::string::npos) << "unknown names stay as written";
}

TEST(InvokeToolTest, AFifoInTheDiscoveryFolderDoesNotHoldUpStartUp) {
    const fs::path home = fresh("fifo");
    const fs::path servers = home / "Quillhaven" / "servers";
    fs::create_directories(servers);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open during start-up would hang the run.
    ASSERT_EQ(::mkfifo((servers / "x.json").c_str(), 0600), 0);
    auto r = run(home, {"list_dedicated_servers"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"list_dedicated_servers","resolve":[]})" "\n");
    const std::string log = read_text(home / "com.quillhaven.launcher" / "logs" / ("launcher.log." + utc_today()));
    // Shows that the folder was really found, so the empty list above does not come from looking
    // elsewhere.
    EXPECT_NE(log.find("discovery watcher attached to " + servers.string()), std::string::npos) << log;
}

TEST(InvokeToolTest, SetupFailureExitsWithTwo) {
    const fs::path dir = fresh("relative");
    // Calls start() directly because the data home is deliberately relative, while the output
    // files need a real folder.
    Child c = start("relative/data", dir, {"get_config"}, "rel");
    EXPECT_EQ(c.wait(), 2);
    EXPECT_EQ(read_text(c.err),
              "Failed to setup app: error encountered during setup hook: resolve app_local_data_dir: XDG_DATA_HOME is "
              "not an absolute path: relative/data\n");
    EXPECT_EQ(read_text(c.out), "");

    // A JSON object where a command name belongs gets the usage text.
    auto usage = run(dir, {R"({"ms":1})"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: quillhaven-invoke"), std::string::npos);
}

TEST(InvokeToolTest, SecondInstanceFailsWhileTheFirstHoldsTheLock) {
    const fs::path home = fresh("locked");
    const fs::path lock = home / "com.quillhaven.launcher" / "runtime" / "locks" / "launcher.lock";
    // The long wait keeps this process, and with it the lock, alive well past the polling below,
    // which sleeps at most 500 times 10 ms, about 5 seconds.
    Child first = start(home, home, {"wait", R"({"ms":20000})"}, "first");

    // Wait until the first process holds the lock.
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        // Without O_CREAT the open fails until the launcher has made the lock file itself, and the
        // loop simply tries again.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            // LOCK_NB makes flock fail at once when another process has the lock, which is the
            // sign awaited. If it succeeds instead, closing the descriptor gives the lock back.
            held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
        }
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);

    // Its own tag keeps its output apart from that of the first process, which is still running.
    auto second = run(home, {"get_config"}, "second");
    ::kill(first.pid, SIGTERM);
    // Reaping the child makes sure it is gone, and its lock released, before the third run. Its
    // status is ignored because it was killed on purpose.
    first.wait();
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    // Skips whatever stderr holds before the message. If the message is missing, substr throws and
    // the test fails.
    EXPECT_EQ(second.err.substr(second.err.find("Failed to setup app")),
              "Failed to setup app: error encountered during setup hook: Launcher locked by another instance\n");
    // Read before the third run, which would add its own lines after the error expected at the
    // end.
    const std::string log = read_text(home / "com.quillhaven.launcher" / "logs" / ("launcher.log." + utc_today()));
    EXPECT_TRUE(log.ends_with("ERROR quillhaven_launcher_lib: failed to acquire launcher lock: Launcher locked by another instance\n"))
        << log;

    // With the first one gone, the lock is free again.
    EXPECT_EQ(run(home, {"get_config"}, "third").status, 0);
}

}  // namespace
}  // namespace qh
