// The real launcher under Xvfb: the page loads and calls commands, and a second start hands
// over to the first and ends with 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `argv` with the current environment plus `extra`, output into `log` (when given).
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            const fs::path& log = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `limit`; the exit status, or -1 when it is still running.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(50ms);
    }
}

// Runs a short helper (xdotool, import, convert) and returns its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class LauncherWindow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        artifacts_ = fs::path(QH_BIN_DIR).parent_path() / "test-artifacts";
        fs::create_directories(artifacts_);

        // Xvfb tells its display number through -displayfd.
        const fs::path display_file = dir_ / "display";
        const std::string xvfb = "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" + display_file.string() +
                                 "' >/dev/null 2>&1 & echo $!";
        xvfb_pid_ = std::stoi(output_of(xvfb));
        qh::testing::wait_until([&] { return !read_text(display_file).empty(); });
        std::string number = read_text(display_file);
        while (!number.empty() && number.back() == '\n') number.pop_back();
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        env_ = {{"DISPLAY", display_},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()},
                {"NO_COLOR", "1"},
                {"NO_AT_BRIDGE", "1"}};
    }

    void TearDown() override {
        if (launcher_ > 0) {
            ::kill(launcher_, SIGTERM);
            if (wait_exit(launcher_, 5s) < 0) {
                ::kill(launcher_, SIGKILL);
                wait_exit(launcher_, 5s);
            }
        }
        if (xvfb_pid_ > 0) ::kill(xvfb_pid_, SIGTERM);  // not our child: nothing to reap
    }

    void start_launcher() {
        launcher_ = spawn({std::string(QH_BIN_DIR) + "/quillhaven-launcher"}, env_, dir_ / "launcher.log");
        ASSERT_GT(launcher_, 0);
    }

    // Waits until the launcher's output holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (read_text(dir_ / "launcher.log").find(text) != std::string::npos) return true;
            if (wait_exit(launcher_, 0ms) >= 0) {
                launcher_ = -1;
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string launcher_output() { return read_text(dir_ / "launcher.log"); }

    std::string visible_window() {
        return output_of("xdotool search --onlyvisible --name '^Quillhaven Launcher$' 2>/dev/null | head -1");
    }

    // Distinct colours of a screenshot of the window; a blank page has one or two.
    int colours_of_screenshot(const std::string& window, const fs::path& png) {
        output_of("import -display " + display_ + " -window " + window + " '" + png.string() + "' 2>&1");
        const std::string n = output_of("convert '" + png.string() + "' -format %k info: 2>/dev/null");
        return n.empty() ? 0 : std::stoi(n);
    }

    // Short: the launcher's instance socket lies below it and has to fit a Unix socket address.
    qh::testing::TempDir tmp_{qh::testing::TempDir::Short{}};
    fs::path dir_ = tmp_.path(), artifacts_;
    std::string display_;
    std::map<std::string, std::string> env_;
    pid_t xvfb_pid_ = -1;
    pid_t launcher_ = -1;
};

TEST_F(LauncherWindow, ShowsThePageWhichCallsCommands) {
    start_launcher();
    ASSERT_TRUE(wait_for_output("page call", 90s)) << "no command arrived from the page:\n" << launcher_output();
    const std::string window = visible_window();
    ASSERT_FALSE(window.empty()) << "window \"main\" is not shown";

    // The page keeps drawing for a while after its first call; a blank page never gets colour.
    const fs::path shot = artifacts_ / "launcher-window.png";
    int colours = 0;
    for (int i = 0; i < 30 && colours < 64; ++i) {
        colours = colours_of_screenshot(window, shot);
        if (colours < 64) std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(colours, 64) << "the window looks blank: " << shot;

    const std::string geometry = output_of("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("960x640"), std::string::npos) << geometry;
    EXPECT_NE(launcher_output().find("cmd=\"plugin:app|version\""), std::string::npos) << launcher_output();
}

TEST_F(LauncherWindow, SecondStartHandsOverAndEndsWithZero) {
    start_launcher();
    ASSERT_TRUE(wait_for_output("page call", 90s)) << launcher_output();
    const std::string window = visible_window();
    ASSERT_FALSE(window.empty());

    // Taken off the screen behind GTK's back, the window counts as minimised.
    output_of("xdotool windowunmap " + window);
    ASSERT_TRUE(qh::testing::wait_until([&] { return visible_window().empty(); }));

    // The second start gets a data root of its own: it must not touch it.
    auto env = env_;
    env["XDG_DATA_HOME"] = (dir_ / "data-second").string();
    const fs::path second_log = dir_ / "second.log";
    const pid_t second = spawn({std::string(QH_BIN_DIR) + "/quillhaven-launcher", "--ignored", "argument"}, env,
                               second_log);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 20s), 0) << read_text(second_log);
    EXPECT_FALSE(fs::exists(dir_ / "data-second")) << "the second start touched its data root";

    std::string shown;
    qh::testing::wait_until([&] { return !(shown = visible_window()).empty(); });
    EXPECT_EQ(shown, window) << "window \"main\" was not brought back";
    EXPECT_EQ(output_of("xdotool getwindowfocus 2>/dev/null"), window);
    EXPECT_TRUE(wait_for_output("window main brought forward for a second start", 60s)) << launcher_output();
    // Still one launcher, one window.
    EXPECT_EQ(wait_exit(launcher_, 0ms), -1);
    EXPECT_EQ(output_of("xdotool search --name '^Quillhaven Launcher$' | wc -l"), "1");
}

// When the single-instance channel misses a running launcher (another runtime folder), the
// launcher lock still stops the start, in the setup hook.
TEST_F(LauncherWindow, StartMissedByTheGuardEndsInSetup) {
    start_launcher();
    ASSERT_TRUE(wait_for_output("page call", 90s)) << launcher_output();
    auto env = env_;
    fs::create_directories(dir_ / "run-other");
    ::chmod((dir_ / "run-other").c_str(), 0700);
    env["XDG_RUNTIME_DIR"] = (dir_ / "run-other").string();
    const fs::path second_log = dir_ / "second.log";
    const pid_t second = spawn({std::string(QH_BIN_DIR) + "/quillhaven-launcher"}, env, second_log);
    ASSERT_GT(second, 0);
    const int status = wait_exit(second, 60s);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(read_text(second_log).find(
                  "Failed to setup app: error encountered during setup hook: Launcher locked by another instance"),
              std::string::npos)
        << read_text(second_log);
    EXPECT_EQ(wait_exit(launcher_, 0ms), -1) << "the first launcher ended";
}

}  // namespace
}  // namespace qh
