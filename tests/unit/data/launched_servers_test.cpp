/*
 * Checks how records of launched servers are judged, swept, read and written, using the test
 * process itself as the running server. A helper fills a record with this process's real pid,
 * start ticks and boot id; the sweep test alters copies of it as JSON, and the sweep then has to
 * tell live, ended and undecidable ones apart. The stored form is checked by sweeping a
 * handwritten file and writing the result to a second folder. The sweep deletes files, so the
 * tests that call it work in a temporary folder of their own.
 */
#include <unistd.h>

#include <filesystem>
#include <algorithm>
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
    // value() takes for granted that the lookup of the own process succeeds, which the
    // ProcessIdentity test checks with a readable message.
    const auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid())).value();
    LaunchedServerRecord r;
    r.server_id = id;
    r.settings.profile = "Evening";
    r.settings.version = "1.0.0";
    r.settings.name = "Harbor";
    r.settings.bind = "127.0.0.1";
    r.settings.query_bind = "127.0.0.1";
    // A bare file name, resolved against the records' folder. Deriving it from the id gives each
    // case a token file of its own, so removing one cannot disturb another.
    r.token_file = id + "-token.token";
    r.started_at = "2026-12-16T21:00:00.5Z";
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.ports.game = 47850;
    r.ports.query = 47851;
    // Start ticks and boot id back up the pid, which alone can be handed to another process later.
    // Changing either one is enough for the sweep to count the server as ended.
    r.process_start_ticks = self.start_ticks;
    r.boot_id = self.boot_id;
    return r;
}

TEST(ProcessIdentity, NamesTheLiveProcessAndNoOther) {
    auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid()));
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_FALSE(self->boot_id.empty());
    // The parent is alive as well, so a lookup that ignored its argument would show up here as two
    // equal identities.
    auto parent = platform::process_identity(static_cast<std::uint64_t>(::getppid()));
    ASSERT_TRUE(parent);
    EXPECT_NE(*parent, *self);
    // Neither number names a process. The second does not fit in 32 bits and would turn into 0 if
    // cut down; both must give ESRCH, not some other error.
    for (const std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        auto none = platform::process_identity(pid);
        ASSERT_FALSE(none) << pid;
        EXPECT_EQ(none.error().value(), ESRCH) << pid;
    }
}

// Only a record whose pid still names the very process that was started is returned; one whose
// server has ended goes with its token file; one that cannot be judged stays untouched; what no
// record names is left alone.
TEST(LaunchedServers, TheSweepKeepsOnlyServersThatAreStillTheStartedProcess) {
    struct Case {
        const char* name;
        // Changes the record, or writes it as an earlier version of the launcher did.
        std::function<void(nlohmann::ordered_json&)> change;
        // `live` means the sweep returns the record, `kept` that its files are still there
        // afterwards. False with true is the undecidable case: not returned, yet not deleted.
        bool live;
        bool kept;
    };
    // Each row changes at most one thing, so a wrong verdict points to one field. A single tick of
    // difference already means another process, and the pid 0x7ffffff0 lies above the highest that
    // Linux gives out.
    const Case cases[] = {
        {"same_process", [](nlohmann::ordered_json&) {}, true, true},
        // A launch script execs the server: the executable read at the start is another one.
        {"earlier_record_naming_the_interpreter", [](nlohmann::ordered_json& r) { r["exe"] = "/usr/bin/env"; }, true, true},
        {"pid_reused_later", [](nlohmann::ordered_json& r) { r["process_start_ticks"] = r["process_start_ticks"].get<std::uint64_t>() + 1; }, false, false},
        {"earlier_boot", [](nlohmann::ordered_json& r) { r["boot_id"] = "00000000-0000-0000-0000-000000000000"; }, false, false},
        {"pid_gone", [](nlohmann::ordered_json& r) { r["pid"] = 0x7ffffff0; }, false, false},
        {"no_start_time", [](nlohmann::ordered_json& r) { r.erase("process_start_ticks"); }, false, true},
        {"no_boot", [](nlohmann::ordered_json& r) { r.erase("boot_id"); }, false, true},
    };
    qh::testing::TempDir tmp;
    const fs::path dir = tmp / "admin-tokens";
    for (const auto& c : cases) {
        auto r = record_of_self(c.name);
        // The change is made on parsed JSON and not on the struct, because a row may drop a field
        // or add one that the struct need not have.
        auto value = nlohmann::ordered_json::parse(json::dump_pretty(r));
        c.change(value);
        write_file(launched_server_record_path(dir, c.name), value.dump(2));
        write_file(dir / r.token_file, "secret");
    }
    // JSON cut off after a key. It has no usable id, so the sweep must delete the file without
    // reporting any server as ended.
    write_file(dir / "garbled.json", "{\"server_id\":");
    write_file(dir / "orphan.token", "no record names me");
    // The record names this live process, but its file is not called after its id. It must be
    // neither returned nor reported, and the file must go.
    auto moved = record_of_self("moved");  // a record under another server's name
    write_file(dir / "elsewhere.json", json::dump_pretty(moved));

    std::vector<std::string> ended;
    const auto live = sweep_launched_servers(dir, [&](const LaunchedServerRecord& r) { ended.push_back(r.server_id); });
    std::vector<std::string> live_ids;
    for (const auto& r : live) live_ids.push_back(r.server_id);
    std::vector<std::string> want_live, want_ended;
    for (const auto& c : cases) {
        if (c.live) want_live.emplace_back(c.name);
        // Ended is expected exactly where the files go. The two rows without a start time or boot
        // id land in neither list, so the sweep has to pass over them silently.
        if (!c.kept) want_ended.emplace_back(c.name);
    }
    // Folder listings come in no fixed order, so both sides are sorted before they are compared.
    std::ranges::sort(live_ids);
    std::ranges::sort(want_live);
    std::ranges::sort(ended);
    std::ranges::sort(want_ended);
    EXPECT_EQ(live_ids, want_live);
    EXPECT_EQ(ended, want_ended);
    for (const auto& c : cases) {
        const auto r = record_of_self(c.name);
        EXPECT_EQ(fs::exists(launched_server_record_path(dir, c.name)), c.kept) << c.name;
        EXPECT_EQ(fs::exists(dir / r.token_file), c.kept) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "garbled.json"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));
    EXPECT_TRUE(fs::exists(dir / "orphan.token"));
}

// The file as launchers before the shared settings record wrote it: it must still be known,
// and a record of the same server must be written back to the very same bytes.
TEST(LaunchedServers, ARecordInTheStoredFormReadsAndIsWrittenBackByteForByte) {
    // The live identity goes into the text below; with made-up values the sweep would drop the
    // record and there would be nothing to compare.
    const auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid())).value();
    // Key order, the indent of two spaces, the escaped quotes and the missing final newline all
    // count, as the written file is compared with this string whole.
    const std::string stored = "{\n"
                               "  \"server_id\": \"7d3f\",\n"
                               "  \"profile\": \"Evening\",\n"
                               "  \"version\": \"1.0.0\",\n"
                               "  \"name\": \"Harbor \\\"North\\\"\",\n"
                               "  \"bind\": \"0.0.0.0\",\n"
                               "  \"query_bind\": \"127.0.0.1\",\n"
                               "  \"token_file\": \"7d3f-token.token\",\n"
                               "  \"started_at\": \"2026-12-16T21:00:00.5Z\",\n"
                               "  \"pid\": " + std::to_string(::getpid()) + ",\n"
                               "  \"game_port\": 47850,\n"
                               "  \"query_port\": 47851,\n"
                               "  \"a2s_enabled\": false,\n"
                               "  \"public_player_names\": true,\n"
                               "  \"process_start_ticks\": " + std::to_string(self.start_ticks) + ",\n"
                               "  \"boot_id\": \"" + self.boot_id + "\"\n"
                               "}";
    qh::testing::TempDir tmp;
    const fs::path dir = tmp / "admin-tokens";
    write_file(launched_server_record_path(dir, "7d3f"), stored);
    write_file(dir / "7d3f-token.token", "secret");

    const auto live = sweep_launched_servers(dir);
    ASSERT_EQ(live.size(), 1u);
    const LaunchedServerRecord& r = live[0];
    // The two flags differ, so reading them in swapped order would fail.
    EXPECT_EQ(r.settings, (ServerSettings{"Evening", "1.0.0", "Harbor \"North\"", "0.0.0.0", "127.0.0.1", false, true}));
    EXPECT_EQ(r.ports, (ServerPorts{47850, 47851}));
    EXPECT_EQ(r.token_file, "7d3f-token.token");
    EXPECT_EQ(r.started_at, "2026-12-16T21:00:00.5Z");
    EXPECT_EQ(r.identity().start_ticks, self.start_ticks);

    // A second folder, so that the comparison cannot be met by the file the test wrote itself.
    const fs::path again = tmp / "again";
    ASSERT_TRUE(write_launched_server(again, r));
    EXPECT_EQ(qh::testing::read_file(launched_server_record_path(again, "7d3f")), stored);
}

// Only paths are worked out here, nothing is read from disk. The refused names include the empty
// one, which would mean the folder itself, and "a/b.token", which stays below the folder but is
// not a plain file name. An absolute name would replace the folder altogether when joined with
// `/`.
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
