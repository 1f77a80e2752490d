#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servers/dedicated.hpp"

namespace qh {
namespace {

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
    own.profile = "P";
    own.version = "1.0.0";
    own.started_at = {1797415200, 0};  // 2026-12-16T10:00:00+00:00
    registry->servers["both"] = own;
    auto record = [](std::string id, std::string started_at) {
        DiscoveryRecord r;
        r.server_id = std::move(id);
        r.started_at = std::move(started_at);
        r.build_version = "b";
        r.max_players = 9;
        return r;
    };
    watcher->records->by_id["both"] = record("both", "0000");  // the launcher's own row wins
    watcher->records->by_id["x2"] = record("x2", "2026-12-16T09:00:01");
    watcher->records->by_id["x1"] = record("x1", "2026-12-16T09:00:00");
    watcher->records->by_id["x0"] = record("x0", "2026-12-16T09:00");  // a prefix sorts first
    const auto rows = list_dedicated_servers(registry, watcher);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.server_id + ":" + r.source);
    EXPECT_EQ(order, (std::vector<std::string>{"x0:external", "x1:external", "x2:external", "both:launcher"}));
    EXPECT_EQ(json::dump_compact(rows.back()),
              R"({"server_id":"both","source":"launcher","profile_name":"P","version":"1.0.0","name":"","bind":"",)"
              R"("game_port":0,"query_port":0,"pid":0,"started_at":"2026-12-16T10:00:00+00:00","build_version":"",)"
              R"("max_players":0,"a2s_enabled":true,"admin_available":true})");
    EXPECT_EQ(rows[0].build_version, "b");
    EXPECT_EQ(rows[0].max_players, 9u);
}

}  // namespace
}  // namespace qh
