#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "data/launched_servers.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::write_file;

// A record of this very test process, as the launcher writes one at a start.
LaunchedServerRecord record_of_self(const std::string& id) {
    const auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid())).value();
    LaunchedServerRecord r;
    r.server_id = id;
    r.profile = "Evening";
    r.version = "1.0.0";
    r.name = "Harbor";
    r.bind = "127.0.0.1";
    r.query_bind = "127.0.0.1";
    r.token_file = id + "-token.token";
    r.started_at = "2026-12-16T21:00:00.5Z";
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.game_port = 47850;
    r.query_port = 47851;
    r.process_start_ticks = self.start_ticks;
    r.boot_id = self.boot_id;
    r.exe = self.exe;
    return r;
}

TEST(ProcessIdentity, NamesTheLiveProcessAndNoOther) {
    auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid()));
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_FALSE(self->boot_id.empty());
    EXPECT_EQ(fs::path(self->exe), fs::read_symlink("/proc/self/exe"));
    auto parent = platform::process_identity(static_cast<std::uint64_t>(::getppid()));
    ASSERT_TRUE(parent);
    EXPECT_NE(*parent, *self);
    for (const std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        auto none = platform::process_identity(pid);
        ASSERT_FALSE(none) << pid;
        EXPECT_EQ(none.error().value(), ESRCH) << pid;
    }
}

// Only a record whose pid still names the very process that was started survives the sweep;
// every other one goes with its token file, and what no record names is left alone.
TEST(LaunchedServers, TheSweepKeepsOnlyServersThatAreStillTheStartedProcess) {
    struct Case {
        const char* name;
        std::function<void(LaunchedServerRecord&)> change;
        bool kept;
    };
    const Case cases[] = {
        {"same_process", [](LaunchedServerRecord&) {}, true},
        {"pid_reused_later", [](LaunchedServerRecord& r) { r.process_start_ticks += 1; }, false},
        {"other_executable", [](LaunchedServerRecord& r) { r.exe = "/usr/bin/true"; }, false},
        {"earlier_boot", [](LaunchedServerRecord& r) { r.boot_id = "00000000-0000-0000-0000-000000000000"; }, false},
        {"pid_gone", [](LaunchedServerRecord& r) { r.pid = 0x7ffffff0; }, false},
    };
    qh::testing::TempDir tmp;
    const fs::path dir = tmp / "admin-tokens";
    for (const auto& c : cases) {
        auto r = record_of_self(c.name);
        c.change(r);
        ASSERT_TRUE(write_launched_server(dir, r)) << c.name;
        write_file(dir / r.token_file, "secret");
    }
    write_file(dir / "garbled.json", "{\"server_id\":");
    write_file(dir / "orphan.token", "no record names me");
    auto moved = record_of_self("moved");  // a record under another server's name
    write_file(dir / "elsewhere.json", json::dump_pretty(moved));

    const auto live = sweep_launched_servers(dir);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0], record_of_self("same_process"));
    for (const auto& c : cases) {
        const auto r = record_of_self(c.name);
        EXPECT_EQ(fs::exists(launched_server_record_path(dir, c.name)), c.kept) << c.name;
        EXPECT_EQ(fs::exists(dir / r.token_file), c.kept) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "garbled.json"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));
    EXPECT_TRUE(fs::exists(dir / "orphan.token"));
}

TEST(LaunchedServers, ATokenNameThatLeavesTheFolderIsNotFollowed) {
    const fs::path dir = "/t/admin-tokens";
    for (const char* bad : {"", ".", "..", "../settings.json", "a/b.token", "/etc/passwd"}) {
        LaunchedServerRecord r;
        r.token_file = bad;
        EXPECT_FALSE(launched_server_token_path(dir, r)) << bad;
    }
    LaunchedServerRecord ok;
    ok.token_file = "x.token";
    EXPECT_EQ(launched_server_token_path(dir, ok), dir / "x.token");
}

}  // namespace
}  // namespace qh
