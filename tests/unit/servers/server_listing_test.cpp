/*
 * Checks how list_dedicated_servers merges the launcher's own registry entries with announced
 * discovery records, and how listing_time writes the start times it sorts by. The tests fill the
 * maps of both sources directly, then look at which ids are listed, under which source and in what
 * order. Records carry the pid and identity of the test process itself, because a record counts
 * only while its writer may still be running.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "servers/dedicated.hpp"

namespace qh {
namespace {

// The fraction has no digits, or three, six or nine, whichever is the shortest that loses nothing:
// 500'000'000 ns gives .500, while 1 ns needs all nine digits.
TEST(ServerListing, LauncherTimesUseOffsetAndTheShortestExactFraction) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "2026-12-16T10:00:00+00:00"},
        {500'000'000, "2026-12-16T10:00:00.500+00:00"},
        {123'456'000, "2026-12-16T10:00:00.123456+00:00"},
        {1, "2026-12-16T10:00:00.000000001+00:00"},
    };
    for (const auto& [nanos, want] : cases) EXPECT_EQ(listing_time({1797415200, nanos}), want) << nanos;
}

TEST(ServerListing, RowsAreListedOnceAndSortedByTheirStartTexts) {
    auto registry = std::make_shared<ServerRegistry>();
    auto watcher = std::make_shared<DiscoveryMap>();
    RunningServer own;
    own.server_id = "both";
    own.settings.profile = "P";
    own.settings.version = "1.0.0";
    own.started_at = {1797415200, 0};  // 2026-12-16T10:00:00+00:00
    registry->servers["both"] = own;
    auto record = [](std::string id, std::string started_at) {
        DiscoveryRecord r;
        r.server_id = std::move(id);
        r.started_at = std::move(started_at);
        r.build_version = "b";
        r.max_players = 9;
        r.pid = static_cast<std::uint32_t>(::getpid());  // announced by a process that runs
        r.writer = platform::process_identity(r.pid).value();
        return r;
    };
    // If this record won, its start text "0000" would put the row first and its source would be
    // external. The launcher's row starts at 10:00:00 and is expected last.
    watcher->records->by_id["both"] = record("both", "0000");  // the launcher's own row wins
    watcher->records->by_id["x2"] = record("x2", "2026-12-16T09:00:01");
    watcher->records->by_id["x1"] = record("x1", "2026-12-16T09:00:00");
    watcher->records->by_id["x0"] = record("x0", "2026-12-16T09:00");  // a prefix sorts first
    // The records went in as x2, x1, x0, so the expected order does not simply repeat the order of
    // insertion.
    const auto rows = list_dedicated_servers(registry, watcher);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.server_id + ":" + r.source);
    EXPECT_EQ(order, (std::vector<std::string>{"x0:external", "x1:external", "x2:external", "both:launcher"}));
    // Comparing the whole text fixes the key order and shows that unset values are written as
    // empty strings or zeros, not left out.
    EXPECT_EQ(json::dump_compact(rows.back()),
              R"({"server_id":"both","source":"launcher","profile_name":"P","version":"1.0.0","name":"","bind":"",)"
              R"("game_port":0,"query_port":0,"pid":0,"started_at":"2026-12-16T10:00:00+00:00","build_version":"",)"
              R"("max_players":0,"a2s_enabled":true,"admin_available":true})");
    EXPECT_EQ(rows[0].build_version, "b");
    EXPECT_EQ(rows[0].max_players, 9u);
}

// An announcement whose writer has ended is no running server: it is not listed.
TEST(ServerListing, AnnouncementsOfEndedWritersAreNotListed) {
    auto registry = std::make_shared<ServerRegistry>();
    auto watcher = std::make_shared<DiscoveryMap>();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto me = platform::process_identity(self).value();
    // The records share one live pid and differ only in the writer, so the writer alone decides
    // which rows are listed.
    auto record = [&](std::string id, std::optional<platform::ProcessIdentity> writer) {
        DiscoveryRecord r;
        r.server_id = std::move(id);
        r.pid = self;
        r.writer = std::move(writer);
        return r;
    };
    auto earlier = me;
    earlier.start_ticks -= 1;  // the process that wrote it had this pid before us
    watcher->records->by_id["live"] = record("live", me);
    watcher->records->by_id["unsure"] = record("unsure", platform::ProcessIdentity{});
    watcher->records->by_id["gone"] = record("gone", std::nullopt);
    watcher->records->by_id["reused"] = record("reused", earlier);
    std::set<std::string> listed;
    for (const auto& r : list_dedicated_servers(registry, watcher)) listed.insert(r.server_id);
    // A default-constructed identity proves neither that the writer runs nor that it ended, and
    // the row stays. No identity at all, or a start one tick off under the same pid, drops it.
    EXPECT_EQ(listed, (std::set<std::string>{"live", "unsure"}));
}

}  // namespace
}  // namespace qh
