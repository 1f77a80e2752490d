#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_client/game_client_fixture.hpp"
#include "data/paths.hpp"
#include "platform/process.hpp"
#include "games/running_games.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::eventually;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RunningGamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(running_dir(root_));
        exe_ = root_ / "versions" / "1.0.0_beta" / "bin" / "Quillhaven";
        qh::testing::install_game_client(exe_);
        record_ = root_ / "record.json";
        running_ = std::make_shared<RunningGames>();
    }

    // Polls because the entry is dropped some time after the process dies, not at the moment of
    // the kill.
    bool gone(const std::string& version) {
        return eventually([&] { return !is_version_running(*running_, version); });
    }

    qh::testing::TempDir tmp_;
    fs::path root_ = tmp_.path();
    fs::path exe_;
    fs::path record_;
    std::shared_ptr<RunningGames> running_;
};

TEST_F(RunningGamesTest, RunningGameIsTrackedUntilItEnds) {
    // With 60000 the game outlives the test's checks, so it ends only when the test signals it.
    qh::testing::configure_game_client(record_, 60000);
    const std::string version = "1.0.0 beta/1";
    auto pid = spawn_game(running_, version, exe_, {"--no-steam", "-windowed"}, root_);
    ASSERT_TRUE(pid.has_value()) << pid.error().display();

    const auto record = qh::testing::wait_for_game_record(record_);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["pid"], *pid);
    EXPECT_EQ((*record)["args"], nlohmann::json::array({"--no-steam", "-windowed"}));
    // Compared in resolved form, so a symlink somewhere in the temporary path makes no difference.
    EXPECT_EQ((*record)["cwd"], fs::canonical(exe_.parent_path()).string());
    EXPECT_EQ((*record)["stdin"], "/dev/null");
    // The game leads a process group of its own, so a signal sent to the launcher's group, such as
    // Ctrl+C in a terminal, does not reach it.
    EXPECT_EQ((*record)["pgid"], *pid);

    // Named after the sanitised version, holding the bare decimal pid.
    const fs::path pid_file = running_dir(root_) / "1.0.0_beta_1.pid";
    // The space and the slash both become underscores, which keeps the version from naming a
    // subfolder.
    EXPECT_EQ(pid_file_path(root_, version), pid_file);
    EXPECT_EQ(slurp(pid_file), std::to_string(*pid));

    EXPECT_TRUE(is_version_running(*running_, version));
    // The registry is keyed by the raw version. The sanitised form is only a file name and must
    // not match.
    EXPECT_FALSE(is_version_running(*running_, "1.0.0_beta_1"));
    const auto listed = snapshot_running_games(*running_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version, version);
    EXPECT_EQ(listed[0].pid, *pid);
    EXPECT_EQ(to_json(listed[0]).dump(), fmt::format(R"({{"version":"1.0.0 beta/1","pid":{}}})", *pid));

    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
    EXPECT_TRUE(gone(version));
    // Polled apart from the registry entry, so the test does not depend on which of the two goes
    // first.
    EXPECT_TRUE(eventually([&] { return !fs::exists(pid_file); }));
    EXPECT_TRUE(snapshot_running_games(*running_).empty());
}

TEST_F(RunningGamesTest, GameThatExitsAtOnceIsRegisteredThenRemoved) {
    qh::testing::configure_game_client(record_, 0, 3);
    auto pid = spawn_game(running_, "2.0.0", exe_, {}, root_);
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(qh::testing::wait_for_game_record(record_).has_value());
    EXPECT_TRUE(gone("2.0.0"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(pid_file_path(root_, "2.0.0")); }));
    // A zombie still has its pid and would answer a signal check, so Gone shows that the child was
    // waited for.
    EXPECT_EQ(platform::probe_process(*pid), platform::Liveness::Gone) << "reaped, not left a zombie";
}

TEST_F(RunningGamesTest, RegistrationReplacesAndExitRemovesWhateverPid) {
    qh::testing::configure_game_client(record_, 60000);
    {
        auto guard = lock_or_recover(running_->mutex);
        // A leftover entry under the same version. The spawn has to overwrite it, which leaves one
        // entry holding the new pid.
        running_->games["3.0.0"] = RunningGame{"3.0.0", 1};
    }
    auto pid = spawn_game(running_, "3.0.0", exe_, {}, root_);
    ASSERT_TRUE(pid.has_value());
    auto listed = snapshot_running_games(*running_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, *pid);
    {
        auto guard = lock_or_recover(running_->mutex);
        // The stored pid no longer matches the process. Its exit must still remove the entry, so
        // removal goes by version alone.
        running_->games["3.0.0"].pid = 999999;
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    EXPECT_TRUE(gone("3.0.0"));
}

TEST_F(RunningGamesTest, StartFailuresLeaveNothingBehind) {
    const fs::path missing = root_ / "versions" / "x" / "nothing-here";
    auto a = spawn_game(running_, "x", missing, {}, root_);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code(), "other");
    EXPECT_EQ(a.error().display(), "spawn " + missing.string() + ": No such file or directory (os error 2)");

    // A bare file name has an empty parent path, so there is no folder to use as the working
    // directory.
    auto b = spawn_game(running_, "x", "Quillhaven", {}, root_);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().display(), "exe has no parent dir");

    EXPECT_TRUE(snapshot_running_games(*running_).empty());
    EXPECT_FALSE(fs::exists(pid_file_path(root_, "x")));
}

TEST_F(RunningGamesTest, UnwritablePidFileStopsTheGame) {
    // A plain file where the pid folder should be: neither the folder nor the file can be made.
    fs::remove_all(root_ / "runtime");
    std::ofstream(root_ / "runtime") << "in the way";
    qh::testing::configure_game_client(record_, 60000);
    // waitpid gives 0 while a child is still running and -1 when there is none. Without this check
    // a child left by an earlier test could spoil the one at the end.
    ASSERT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours yet

    auto pid = spawn_game(running_, "4.0.0", exe_, {}, root_);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().code(), "io");
    EXPECT_FALSE(is_version_running(*running_, "4.0.0"));
    // Stopped and reaped before the error came back: no child is left at all.
    errno = 0;
    // A game left running would give 0 here and an unreaped one its pid. Only -1 with ECHILD means
    // that no child remains.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(LaunchClaimTest, OneClaimPerVersionAndOnlyOwnReleased) {
    RunningGames running;
    // The claim lasts as long as the returned value is held, and destroying or resetting it
    // releases the version.
    auto first = claim_launch(running, "1.0.0");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(claim_launch(running, "1.0.0").has_value());
    // The temporary dies at the end of the statement, which releases this claim.
    EXPECT_TRUE(claim_launch(running, "1.0.1").has_value());  // released again at once
    EXPECT_TRUE(is_version_running(running, "1.0.0"));       // under way: not deletable
    EXPECT_TRUE(snapshot_running_games(running).empty());    // but nothing to list yet
    first.reset();
    EXPECT_FALSE(is_version_running(running, "1.0.0"));

    // A registered game refuses claims.
    {
        auto guard = lock_or_recover(running.mutex);
        running.games["2.0.0"] = RunningGame{"2.0.0", 42};
    }
    EXPECT_FALSE(claim_launch(running, "2.0.0").has_value());

    // A stale claim released late leaves a newer claim alone.
    auto old_claim = claim_launch(running, "3.0.0");
    ASSERT_TRUE(old_claim.has_value());
    {
        auto guard = lock_or_recover(running.mutex);
        running.starting.erase("3.0.0");  // as registration does
    }
    auto newer = claim_launch(running, "3.0.0");
    ASSERT_TRUE(newer.has_value());
    // Both claims carry the version "3.0.0", so a release that went by version alone would drop
    // the newer one and let the next claim through.
    old_claim.reset();
    EXPECT_FALSE(claim_launch(running, "3.0.0").has_value());
}

}  // namespace
}  // namespace qh
