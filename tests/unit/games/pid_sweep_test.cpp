/*
 * Runs the pid file sweep on real files in a temporary root and checks which files survive, which
 * are deleted and what is logged. The fixture creates the running_dir folder, put() fills it, and
 * sweep() runs sweep_pid_files with a given probe and returns the captured log text. A table test
 * answers from a fixed map of pids, another asks the real process probe, and the last takes the
 * folder away first. Files must be in place before sweep() is called, since each call makes a
 * single pass.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "data/paths.hpp"
#include "games/pid_sweep.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using platform::Liveness;

// Level, target and wording are all pinned here. The tests append the full path of the file, so a
// match also proves which file the line is about.
constexpr const char* kDeadLine = "DEBUG quillhaven_launcher_lib::install::sweep: startup sweep: removed dead pid file ";

class PidSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(running_dir(root_));
    }

    fs::path put(const std::string& name, const std::string& content) {
        const fs::path p = running_dir(root_) / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The sweep's log lines, one per line.
    std::string sweep(const ProcessProbe& probe) {
        // The capture has to exist before the sweep runs, or the lines would be missed.
        log::LogCapture capture("trace");
        sweep_pid_files(root_, probe);
        std::string out;
        for (const auto& line : capture.lines()) out += line + "\n";
        return out;
    }

    qh::testing::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    fs::path root_ = tmp_.path();
};

struct SweepCase {
    const char* name;
    std::string content;
    bool kept;
    bool logged;  // the dead-pid-file DEBUG line
};

TEST_F(PidSweepTest, JudgesEachFileByItsContentAndProbe) {
    // What the fake probe answers, by pid; any other pid was never meant to be probed.
    const std::map<std::uint64_t, Liveness> world = {
        {4242, Liveness::Alive}, {42, Liveness::Gone},       {7, Liveness::Alive},
        {5000, Liveness::Gone},  {6000, Liveness::ProbeFailed}, {4294967295u, Liveness::Gone},
        {0, Liveness::Gone},
    };
    // Wrong content is deleted without a probe, while a name that does not end in exactly ".pid"
    // after a stem is left alone even with the dead pid 5000 inside. In the not-utf8 row the
    // literal is split because "\xff5000" would be read as one long hex escape.
    const SweepCase cases[] = {
        {"alive.pid", "4242", true, false},
        {"padded.pid", " \t4242\r\n", true, false},
        {"unicode-padded.pid", "\u3000\u00a07\u2029", true, false},
        {"plus.pid", "+4242", true, false},
        {"leading-zeros.pid", "0007", true, false},
        {"dead.pid", "5000", false, true},
        {"near-miss.pid", "42", false, true},
        {"probe-failed.pid", "6000", false, true},
        {"max.pid", "4294967295", false, true},
        {"zero.pid", "0", false, true},
        {"unparsable.pid", "not a pid", false, false},
        {"empty.pid", "", false, false},
        {"blank.pid", " \n", false, false},
        {"sign-only.pid", "+", false, false},
        {"double-plus.pid", "++5000", false, false},
        {"negative.pid", "-5000", false, false},
        {"too-big.pid", "4294967296", false, false},
        {"two-numbers.pid", "5000 6000", false, false},
        {"not-utf8.pid", "\xff" "5000", false, false},
        {"x.PID", "5000", true, false},
        {"x.pid.bak", "5000", true, false},
        {".pid", "5000", true, false},
        {"x.pidx", "5000", true, false},
    };
    for (const auto& c : cases) put(c.name, c.content);

    std::set<std::uint64_t> probed;
    const std::string out = sweep([&](std::uint64_t pid) {
        probed.insert(pid);
        const auto it = world.find(pid);
        EXPECT_NE(it, world.end()) << "probed unexpected pid " << pid;
        // An unknown pid is reported above and then answered as alive, so the sweep can finish and
        // the remaining rows are still checked.
        return it == world.end() ? Liveness::Alive : it->second;
    });

    for (const auto& c : cases) {
        const fs::path p = running_dir(root_) / c.name;
        EXPECT_EQ(fs::exists(p), c.kept) << c.name;
        if (c.kept) {
            std::ifstream in(p, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name << " untouched";
        }
        EXPECT_EQ(out.find(kDeadLine + p.string()) != std::string::npos, c.logged) << c.name << "\n" << out;
    }
    // Equality catches probes that are missing as well as extra ones: "0007" and the
    // Unicode-padded "7" both arrive as 7, and 4294967296 never arrives because it is one past the
    // 32-bit limit.
    EXPECT_EQ(probed, (std::set<std::uint64_t>{4242, 7, 42, 5000, 6000, 4294967295u, 0}));
    // Nothing else is logged: bad files go silently.
    std::size_t lines = 0, logged = 0;
    for (char ch : out) lines += ch == '\n';
    for (const auto& c : cases) logged += c.logged;
    EXPECT_EQ(lines, logged) << out;
}

TEST_F(PidSweepTest, RealProbeKeepsLiveProcessesAndDropsTheRest) {
    const fs::path self = put("self.pid", std::to_string(::getpid()));
    // Pid 1 exists but usually belongs to root. A signal refused for lack of permission must still
    // count as a live process.
    const fs::path init = put("init.pid", "1");
    const fs::path zero = put("zero.pid", "0");  // never handed to kill(): it would mean our own group
    // Squeezed into a signed 32-bit pid_t this would become -1, which kill() takes as every
    // process it may signal.
    const fs::path max = put("max.pid", "4294967295");
    // One past the largest signed 32-bit value, so no real process can have it.
    const fs::path beyond = put("beyond.pid", "2147483648");
    const std::string out = sweep(platform::probe_process);
    EXPECT_TRUE(fs::exists(self));
    EXPECT_TRUE(fs::exists(init));
    EXPECT_FALSE(fs::exists(zero));
    EXPECT_FALSE(fs::exists(max));
    EXPECT_FALSE(fs::exists(beyond));
    EXPECT_NE(out.find(kDeadLine + zero.string()), std::string::npos) << out;
}

TEST_F(PidSweepTest, MissingFolderIsSkipped) {
    // SetUp has just made the folder. The sweep must cope with its absence without probing or
    // logging.
    fs::remove_all(running_dir(root_));
    bool probed = false;
    const std::string out = sweep([&](std::uint64_t) {
        probed = true;
        return Liveness::Alive;
    });
    EXPECT_FALSE(probed);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace qh
