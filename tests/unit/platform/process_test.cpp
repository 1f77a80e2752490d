/*
 * Starts real child processes and checks what they inherit, how they end and how their state looks
 * from outside. Several tests run the client at kClient, which writes a JSON record of its
 * arguments, folder, streams, signals and ids to the path in QH_GAME_CLIENT_RECORD. That variable
 * and those for the client's wait and exit code are set in this process and inherited, so they
 * must be in place before spawn_process. Started children are reaped by wait, by kill_and_reap or
 * by the exit watcher.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

namespace qh::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kClient = fs::path(QH_BIN_DIR) / "game_client";

class ProcessTest : public ::testing::Test {
protected:
    // The environment belongs to the whole test process, so values from an earlier test have to be
    // cleared. The watcher test, for one, leaves an exit code of 15 and a wait of 100 ms behind.
    void SetUp() override {
        record_ = dir_ / "record.json";
        ::setenv("QH_GAME_CLIENT_RECORD", record_.c_str(), 1);
        ::unsetenv("QH_GAME_CLIENT_WAIT_MS");
        ::unsetenv("QH_GAME_CLIENT_EXIT");
    }

    // Parsing throws when the record is absent or incomplete; the tests that call this directly do
    // so after wait has returned.
    nlohmann::json read_record() {
        std::ifstream in(record_);
        return nlohmann::json::parse(in);
    }
    // The client writes its report before it waits; poll for it.
    nlohmann::json wait_for_record() {
        qh::testing::wait_until([&] { return fs::exists(record_); });
        return read_record();
    }

    // Members are initialised in the order of declaration, so tmp_ has to stand before dir_, which
    // takes its path.
    qh::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    fs::path record_;
};

TEST_F(ProcessTest, ChildStartsCleanInItsOwnGroupAndFolder) {
    // State of the launcher that must not leak into the child.
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    // An ignored signal and a blocked one both survive fork and exec by default, so a clean record
    // shows that spawn_process resets them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    ::setenv("QH_GAME_CLIENT_MARK", "inherited", 1);

    const fs::path work = dir_ / "game folder";
    fs::create_directories(work);
    SpawnOptions opts;
    opts.program = kClient;
    // These hold what a shell would change: a space, a command substitution, quotes and an empty
    // word. If the recorded list is equal and no file "pwned" appears, no shell stood in between.
    opts.args = {"--no-steam", "two words", "$(touch pwned)", "'\"; ls", ""};
    opts.working_dir = work;
    // The child starts while the altered state is in force. That state is undone right after,
    // before a failed assertion could leave it to the tests that follow.
    auto child = spawn_process(opts);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaky);
    ::unsetenv("QH_GAME_CLIENT_MARK");

    ASSERT_TRUE(child.has_value()) << child.error().message();
    const pid_t pid = child->pid();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->signalled);
    EXPECT_EQ(status->code, 0);

    const auto r = read_record();
    EXPECT_EQ(r["args"], nlohmann::json(opts.args));
    EXPECT_EQ(r["argv0"], kClient.string());
    // The system reports a current folder with links resolved, while the path of the temporary
    // folder may contain some.
    EXPECT_EQ(r["cwd"], fs::canonical(work).string());
    EXPECT_FALSE(fs::exists(work / "pwned"));
    EXPECT_EQ(r["stdin"], "/dev/null");
    EXPECT_EQ(r["stdout"], "/dev/null");
    EXPECT_EQ(r["stderr"], "/dev/null");
    EXPECT_EQ(r["pid"], pid);
    EXPECT_EQ(r["pgid"], pid) << "the child leads a process group of its own";
    EXPECT_NE(r["sid"], pid) << "a new group, not a new session";
    // An empty list means that the descriptor opened without O_CLOEXEC did not reach the child.
    // The three standard streams, checked above, are not counted in it.
    EXPECT_EQ(r["open_fds"], nlohmann::json::array());
    EXPECT_EQ(r["sig_blocked"], "0000000000000000");
    // Signals 1..31; glibc itself keeps its two internal real-time signals ignored.
    const auto ignored = std::stoull(r["sig_ignored"].get<std::string>(), nullptr, 16);
    // Bit n - 1 stands for signal n, so this mask covers signals 1 to 31. SIGPIPE, signal 13,
    // would show up as 0x1000.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r["sig_ignored"];
    EXPECT_EQ(r["env_mark"], "inherited");
}

// The options' entries replace the launcher's own of the same name (once, not beside them)
// and add the others; a name that only begins like another is left alone.
TEST_F(ProcessTest, EnvironmentEntriesReplaceAndAdd) {
    ::setenv("QH_ENV_A", "launcher", 1);
    ::setenv("QH_ENV_AB", "kept", 1);
    ::unsetenv("QH_ENV_B");
    const fs::path out = dir_ / "env.txt";
    SpawnOptions opts;
    opts.program = "/bin/sh";
    // With sh -c the first argument after the script becomes $0, so the output path need not be
    // quoted into the script. The C locale fixes the order: '=' sorts before 'B', which puts
    // QH_ENV_A ahead of QH_ENV_AB.
    opts.args = {"-c", "env | grep '^QH_ENV_' | LC_ALL=C sort > \"$0\"", out.string()};
    opts.environment = {"QH_ENV_A=child", "QH_ENV_B=added"};
    auto child = spawn_process(opts);
    ::unsetenv("QH_ENV_A");
    ::unsetenv("QH_ENV_AB");
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(child->wait().has_value());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "QH_ENV_A=child\nQH_ENV_AB=kept\nQH_ENV_B=added\n");
}

TEST_F(ProcessTest, NewSessionAndInheritedStreams) {
    SpawnOptions opts;
    opts.program = kClient;
    opts.group = ProcessGroup::NewSession;
    opts.stderr_mode = StdStream::Inherit;
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    ASSERT_TRUE(child->wait().has_value());
    const auto r = read_record();
    // The leader of a new session also leads a new group, so both ids equal the pid; with the
    // default group only pgid does.
    EXPECT_EQ(r["sid"], pid);
    EXPECT_EQ(r["pgid"], pid);
    EXPECT_EQ(r["stdout"], "/dev/null");
    char own[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/fd/2", own, sizeof own);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(r["stderr"], std::string(own, static_cast<std::size_t>(n)));
}

// A failed start is returned by spawn_process itself as the system's error, not as a child that
// exits with a failure later.
TEST_F(ProcessTest, StartFailuresCarryTheSystemError) {
    SpawnOptions missing;
    missing.program = dir_ / "no-such-game";
    auto a = spawn_process(missing);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().value(), ENOENT);

    SpawnOptions bad_dir;
    bad_dir.program = kClient;
    bad_dir.working_dir = dir_ / "gone";
    auto b = spawn_process(bad_dir);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().value(), ENOENT);
    // ENOENT alone would not tell a missing folder from a missing program. The absent record shows
    // that the client was not run in some other folder instead.
    EXPECT_FALSE(fs::exists(record_));

    const fs::path not_exec = dir_ / "data.bin";
    // A file made by ofstream has no execute permission, which gives EACCES even for root. The
    // temporary stream closes at the end of the statement, before the start is tried.
    std::ofstream(not_exec) << "x";
    SpawnOptions no_exec;
    no_exec.program = not_exec;
    auto c = spawn_process(no_exec);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().value(), EACCES);
}

TEST_F(ProcessTest, ExitWatcherReportsEachChildOnce) {
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<pid_t, int>> exits;
    } seen;
    constexpr int kChildren = 6;
    std::vector<pid_t> pids;
    // Child i exits with code 10 + i after 20 * i ms, so the codes run from 10 to 15 and a report
    // matched to the wrong child shows up as a wrong code.
    for (int i = 0; i < kChildren; ++i) {
        ::setenv("QH_GAME_CLIENT_EXIT", std::to_string(10 + i).c_str(), 1);
        ::setenv("QH_GAME_CLIENT_WAIT_MS", std::to_string(20 * i).c_str(), 1);
        SpawnOptions opts;
        opts.program = kClient;
        auto child = spawn_process(opts);
        ASSERT_TRUE(child.has_value());
        const pid_t pid = child->pid();
        pids.push_back(pid);
        // The child is moved into the watcher, so its pid was copied out beforehand. The last
        // argument runs each callback on a new detached thread; callbacks can therefore overlap
        // and have to take the mutex. A code of -1 marks a failed wait.
        watch_child_exit(std::move(*child), [&seen, pid](std::expected<ExitStatus, std::error_code> r) {
            std::lock_guard lock(seen.m);
            seen.exits.emplace_back(pid, r ? r->code : -1);
            seen.cv.notify_all();
        }, [](std::function<void()> call) { std::thread(std::move(call)).detach(); });
    }
    std::unique_lock lock(seen.m);
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.exits.size() == kChildren; }));
    // There are exactly six entries, and each of the six pids is found among them, so no child was
    // reported twice.
    for (int i = 0; i < kChildren; ++i) {
        const auto it = std::find_if(seen.exits.begin(), seen.exits.end(), [&](auto& e) { return e.first == pids[i]; });
        ASSERT_NE(it, seen.exits.end());
        EXPECT_EQ(it->second, 10 + i);
    }
    lock.unlock();
    // Reaped: no zombie is left behind.
    for (pid_t pid : pids) EXPECT_EQ(probe_process(static_cast<std::uint64_t>(pid)), Liveness::Gone);
}

TEST_F(ProcessTest, KillAndReapStopsAWaitingChild) {
    ::setenv("QH_GAME_CLIENT_WAIT_MS", "60000", 1);
    SpawnOptions opts;
    opts.program = kClient;
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    // The record shows that the client has started. With a wait of 60 s ahead of it, the probe
    // must find it alive and the kill, not a normal exit, must end it.
    wait_for_record();
    EXPECT_EQ(probe_process(static_cast<std::uint64_t>(pid)), Liveness::Alive);
    auto status = child->kill_and_reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signalled);
    EXPECT_EQ(status->code, SIGKILL);
    // 137 is 128 + 9, the shell's convention for a death by SIGKILL; a normal exit code such as 3
    // is printed unchanged.
    EXPECT_EQ(format_exit_status(*status), "ExitStatus(ExitStatus(137))");
    EXPECT_EQ(probe_process(static_cast<std::uint64_t>(pid)), Liveness::Gone);
    EXPECT_EQ(format_exit_status(ExitStatus{false, 3}), "ExitStatus(ExitStatus(3))");
}

TEST(ProbeProcessTest, Outcomes) {
    EXPECT_EQ(probe_process(static_cast<std::uint64_t>(::getpid())), Liveness::Alive);
    EXPECT_EQ(probe_process(1), Liveness::Alive);  // init exists, whoever owns it
    // Never handed to kill(): 0 would address our own group, the rest no process at all.
    EXPECT_EQ(probe_process(0), Liveness::Gone);
    // These values do not fit a 32-bit pid_t. Narrowed, INT_MAX + 1 would turn negative and the
    // two below would become -1, which kill() takes as every process it may signal.
    EXPECT_EQ(probe_process(static_cast<std::uint64_t>(INT_MAX) + 1), Liveness::Gone);
    EXPECT_EQ(probe_process(4294967295u), Liveness::Gone);
    EXPECT_EQ(probe_process(UINT64_MAX), Liveness::Gone);
}

TEST_F(ProcessTest, ExitedButUnreapedChildCountsAsGone) {
    SpawnOptions opts;
    opts.program = kClient;
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.has_value());
    const auto pid = static_cast<std::uint64_t>(child->pid());
    wait_for_record();
    Liveness seen = Liveness::Alive;
    // The exited child stays a zombie until it is reaped, and signal 0 would still reach it, so
    // existence alone does not settle the answer. The loop stops at the first result other than
    // Alive, and seen keeps it for the check below.
    qh::testing::wait_until([&] { return (seen = probe_process(pid)) != Liveness::Alive; });
    EXPECT_EQ(seen, Liveness::Gone);
    // The probe must leave the child unreaped, so that its owner can still collect the status.
    ASSERT_TRUE(child->wait().has_value());
}

// A child's start lies on the wall clock between the moments just before and just after it was
// started (a second of room for the clock tick and the boot's placing, far less than a wrong
// unit would be off).
TEST_F(ProcessTest, AStartTimeIsPlacedOnTheWallClock) {
    const auto wall_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    SpawnOptions opts;
    opts.program = "/bin/sleep";
    // 30 s is far longer than the checks take, so the identity is read while the process is still
    // running.
    opts.args = {"30"};
    const std::int64_t before = wall_ns();
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.has_value());
    const std::int64_t after = wall_ns();
    auto identity = process_identity(static_cast<std::uint64_t>(child->pid()));
    ASSERT_TRUE(identity.has_value());
    const auto started = process_start_unix_ns(*identity);
    ASSERT_TRUE(started.has_value());
    constexpr std::int64_t kRoom = 1'000'000'000;
    EXPECT_GE(*started, before - kRoom);
    EXPECT_LE(*started, after + kRoom);
    // An empty identity gives no time at all, rather than one near the epoch.
    EXPECT_FALSE(process_start_unix_ns(ProcessIdentity{}).has_value());
    ASSERT_TRUE(child->kill_and_reap().has_value());
}

}  // namespace
}  // namespace qh::platform
