/*
 * Checks how a game port and a query port are handed out to a server, either as requested or from
 * a pool of blocks. A table of cases fills the allocator and the outside checks, makes one
 * request, and compares the pair or the error as well as the sets of ports the allocator holds
 * afterwards. The other tests make several requests in a row to cover an exhausted pool, release,
 * two overlapping starts and a pool at the top of the port range. An allocation stays recorded in
 * the allocator until its two ports are released, and a refused request must leave the records as
 * they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "servers/port_allocator.hpp"

namespace qh {
namespace {

using Ports = std::optional<std::uint16_t>;

// One request with what stands around it. A null want_error means success, and then the two wanted
// ports count; otherwise they are unused zeros and both error texts must be set.
struct AllocCase {
    const char* name;
    std::vector<std::uint16_t> in_use;  // recorded before the request
    Ports game, query;
    // Either the pair or the message.
    std::uint16_t want_game, want_query;
    const char* want_error;
    const char* want_kind;
    // The three lists have defaults, so a row that needs none of them can end after want_kind.
    std::vector<std::uint16_t> listed = {};      // ports of servers in the list
    std::vector<std::uint16_t> held_game = {};   // ports another program holds on the game bind address
    std::vector<std::uint16_t> held_query = {};  // ... and on the query bind address
    friend void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }
};

class AllocatorTable : public ::testing::TestWithParam<AllocCase> {};

// Runs one row against a fresh allocator, so no row depends on the order of the others.
TEST_P(AllocatorTable, AllocatesOrRefusesWithoutSideEffectsOnFailure) {
    const auto& c = GetParam();
    PortAllocator a;
    // Filled directly, without a request, and only on the game side. The set of query ports
    // therefore starts empty, and both outcomes below rely on that.
    a.in_use.insert(c.in_use.begin(), c.in_use.end());
    const std::set<std::uint16_t> before = a.in_use;
    PortChecks checks;
    checks.listed.insert(c.listed.begin(), c.listed.end());
    // Stands in for trying to bind a port. The role chooses the list, because game and query ports
    // may be bound on different addresses: 30001 held for the game role does not stop it from
    // being a query port.
    checks.bindable = [&](std::uint16_t port, PortRole role) {
        const auto& held = role == PortRole::Game ? c.held_game : c.held_query;
        return std::find(held.begin(), held.end(), port) == held.end();
    };
    auto r = allocate_ports(a, c.game, c.query, checks);
    if (c.want_error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.want_kind);
        EXPECT_EQ(r.error().display(), c.want_error);
        // A refusal must not keep a port reserved, not even when the game port passed and the
        // query port was the one refused.
        EXPECT_EQ(a.in_use, before);
        EXPECT_TRUE(a.query_in_use.empty());
    } else {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->game, c.want_game);
        EXPECT_EQ(r->query, c.want_query);
        // Success adds exactly one port to each set: the game port to in_use and the query port to
        // query_in_use. The ports recorded before stay.
        auto after = before;
        after.insert(c.want_game);
        EXPECT_EQ(a.in_use, after);
        EXPECT_EQ(a.query_in_use, std::set<std::uint16_t>{c.want_query});
    }
}

// The game ports of all blocks, in steps of four from 42069. A block counts only if its last port
// fits: 42193 + 3 = 42196 does, while 42197 + 3 = 42200 is past 42199, which leaves 32 blocks.
std::vector<std::uint16_t> all_blocks() {
    std::vector<std::uint16_t> v;
    for (std::uint32_t p = 42069; p + 3 <= 42199; p += 4) v.push_back(static_cast<std::uint16_t>(p));
    return v;
}

// Leaves only the block at 42193 free.
std::vector<std::uint16_t> all_but_last_block() {
    auto v = all_blocks();
    v.pop_back();
    return v;
}

// Without a requested query port the pair is the game port and the one after it. An automatic
// request moves on to the next block when either is taken: game ports 42069 and 42073 held
// elsewhere give 42077. A requested port is never moved, only refused. Where several faults meet,
// the row fixes which one is reported: game 50000 in use with query 80 names the game port, and
// port 1000, though listed, is reported as out of range. 65535 has no port after it and ends in
// the "must differ" error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorTable,
    ::testing::Values(
        AllocCase{"first_automatic", {}, {}, {}, 42069, 42070, nullptr, nullptr},
        AllocCase{"next_free_block", {42069}, {}, {}, 42073, 42074, nullptr, nullptr},
        AllocCase{"lowest_free_block_wins", {42073}, {}, {}, 42069, 42070, nullptr, nullptr},
        AllocCase{"requested_port_in_pool_skipped", {42069, 42073}, {}, {}, 42077, 42078, nullptr, nullptr},
        // A server of ours on 42070 holds the block's default query port.
        AllocCase{"own_game_port_on_a_default_query_port", {42070}, {}, {}, 42073, 42074, nullptr, nullptr},
        AllocCase{"last_block", all_but_last_block(), {}, {}, 42193, 42194, nullptr, nullptr},
        AllocCase{"pool_exhausted", all_blocks(), {}, {}, 0, 0, "server port pool exhausted", "port_unavailable"},
        AllocCase{"explicit_port_when_pool_exhausted", all_blocks(), 50000, {}, 50000, 50001, nullptr, nullptr},
        AllocCase{"explicit_1024", {}, 1024, {}, 1024, 1025, nullptr, nullptr},
        AllocCase{"explicit_1023", {}, 1023, {}, 0, 0, "port 1023 is outside the valid range (1024..65535)", "invalid_profile"},
        AllocCase{"explicit_in_use", {50000}, 50000, 80, 0, 0, "game port 50000 is already in use by a running server", "port_unavailable"},
        AllocCase{"query_below_range", {}, {}, 80, 0, 0, "port 80 is outside the valid range (1024..65535)", "invalid_profile"},
        AllocCase{"game_65535_no_query", {}, 65535, {}, 0, 0, "query port must differ from game port", "invalid_profile"},
        AllocCase{"query_equals_auto_game", {}, {}, 42069, 0, 0, "query port must differ from game port", "invalid_profile"},
        AllocCase{"explicit_query", {}, 3000, 4000, 3000, 4000, nullptr, nullptr},
        AllocCase{"query_is_own_game", {42069}, {}, 42069, 0, 0, "query port 42069 is already in use by a running server", "port_unavailable"},
        // Every listed server's ports count, its query port as well as its game port.
        AllocCase{"game_is_listed_game", {}, 30000, {}, 0, 0, "game port 30000 is already in use by a running server", "port_unavailable",
                  {30000, 30001}},
        AllocCase{"game_is_listed_query", {}, 30001, 30005, 0, 0,
                  "game port 30001 is already in use by a running server", "port_unavailable", {30000, 30001}},
        AllocCase{"query_is_listed", {}, 30002, 30001, 0, 0, "query port 30001 is already in use by a running server", "port_unavailable",
                  {30000, 30001}},
        AllocCase{"default_query_is_listed", {}, 29999, {}, 0, 0,
                  "query port 30000 is already in use by a running server", "port_unavailable", {30000, 30001}},
        AllocCase{"game_held_elsewhere", {}, 30000, {}, 0, 0, "port 30000 is in use by another program", "port_unavailable", {}, {30000}},
        AllocCase{"query_held_elsewhere", {}, 30000, {}, 0, 0, "port 30001 is in use by another program", "port_unavailable", {}, {},
                  {30001}},
        // The bind addresses differ: a port held on one says nothing of the other.
        AllocCase{"held_only_for_the_other_role", {}, 30000, 30001, 30000, 30001, nullptr, nullptr, {}, {30001}, {30000}},
        AllocCase{"range_before_listing", {}, 1000, {}, 0, 0, "port 1000 is outside the valid range (1024..65535)", "invalid_profile",
                  {1000}},
        // Automatic blocks skip what is taken, by the list or by another program.
        AllocCase{"auto_skips_listed_block", {}, {}, {}, 42073, 42074, nullptr, nullptr, {42069}},
        AllocCase{"auto_skips_block_whose_query_is_listed", {}, {}, {}, 42073, 42074, nullptr, nullptr, {42070}},
        AllocCase{"auto_skips_game_held", {}, {}, {}, 42077, 42078, nullptr, nullptr, {}, {42069, 42073}},
        AllocCase{"auto_skips_query_held", {}, {}, {}, 42073, 42074, nullptr, nullptr, {}, {}, {42070}},
        AllocCase{"auto_ignores_non_block_ports", {}, {}, {}, 42069, 42070, nullptr, nullptr, {42071, 42072}, {42070}, {42069}},
        AllocCase{"auto_with_requested_query_held", {}, {}, 5000, 0, 0, "port 5000 is in use by another program", "port_unavailable", {},
                  {}, {5000}},
        AllocCase{"auto_everything_held", {}, {}, {}, 0, 0, "server port pool exhausted", "port_unavailable", {}, all_blocks()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortAllocator, ThirtyTwoBlocksThenExhaustedAndReleaseMakesRoom) {
    PortAllocator a;
    for (int i = 0; i < 32; ++i) {
        auto r = allocate_ports(a, std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << i;
        // With nothing released, the blocks come in rising order, from 42069 for i = 0 to 42193
        // for i = 31. The next request finds no block left.
        EXPECT_EQ(r->game, 42069 + 4 * i);
    }
    auto full = allocate_ports(a, std::nullopt, std::nullopt);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "server port pool exhausted");

    // Frees the third block, 42069 + 2 * 4, in the middle of a full pool. Being the only free one,
    // it must be what the next request gets.
    release_ports(a, 42077, 42078);
    release_ports(a, 12345, 12346);  // not recorded: ignored
    auto again = allocate_ports(a, std::nullopt, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->game, 42077);
}

// Two starts at one moment, A on game 47380 / query 47381 and B with a port of A's, the second
// before A is listed anywhere: B is refused, whichever of A's ports it asks for, until A ends.
TEST(PortAllocator, AStartInFlightHoldsBothItsPorts) {
    struct Case {
        const char* name;
        Ports game, query;
        const char* want_error;
    };
    // Covers each pairing of a port B asks for with a port A holds. In the first row B leaves out
    // its query port, so only its game port can clash.
    const Case cases[] = {
        {"game_on_its_query", 47381, {}, "game port 47381 is already in use by a running server"},
        {"game_on_its_game", 47380, 47390, "game port 47380 is already in use by a running server"},
        {"query_on_its_query", 47390, 47381, "query port 47381 is already in use by a running server"},
        {"query_on_its_game", 47379, 47380, "query port 47380 is already in use by a running server"},
    };
    for (const auto& c : cases) {
        PortAllocator a;
        ASSERT_TRUE(allocate_ports(a, 47380, 47381)) << c.name;
        // The list is read under the allocator's lock: the lock is held while it is asked.
        bool asked_under_lock = false;
        PortChecks checks;
        // Adds no ports to the set it is given, so the refusal of B can only come from what the
        // allocator itself recorded for A.
        checks.list_servers = [&](std::set<std::uint16_t>&) {
            // The lock is tried from another thread because try_lock on a std::mutex the calling
            // thread already holds is undefined. A failed try means the lock is held; get() waits
            // for that answer before the callback returns.
            asked_under_lock = !std::async(std::launch::async, [&] {
                                    const bool got = a.mutex.try_lock();
                                    // If the try did succeed, the probe has to give the lock back,
                                    // or later requests would wait for it.
                                    if (got) a.mutex.unlock();
                                    return got;
                                }).get();
        };
        auto b = allocate_ports(a, c.game, c.query, checks);
        ASSERT_FALSE(b) << c.name;
        EXPECT_EQ(b.error().display(), c.want_error) << c.name;
        // The flag starts as false, so this also shows that the list was asked at all.
        EXPECT_TRUE(asked_under_lock) << c.name;
        release_ports(a, 47380, 47381);
        EXPECT_TRUE(a.in_use.empty() && a.query_in_use.empty()) << c.name;
        // The same request as before, now granted: releasing A's pair has to free both ports,
        // whichever of them stood in the way.
        EXPECT_TRUE(allocate_ports(a, c.game, c.query)) << c.name;
    }
}

// The pool holds six ports and blocks take four, so 65530 to 65533 is the only one that fits. The
// next would start at 65534 and end at 65537, which in 16 bits would wrap to 1 and look as if it
// lay below the end of the pool.
TEST(PortAllocator, PoolNearTopEndsWithoutWrapping) {
    PortAllocator a;
    a.pool_start = 65530;
    a.pool_end = 65535;
    a.block_size = 4;
    auto r = allocate_ports(a, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->game, 65530);
    auto next = allocate_ports(a, std::nullopt, std::nullopt);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().display(), "server port pool exhausted");
}

}  // namespace
}  // namespace qh
