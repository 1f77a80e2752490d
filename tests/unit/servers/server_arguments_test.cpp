/*
 * Pins the exact argument list that dedicated_server_arguments builds from a spawn request.
 * request() supplies the values shared by the cases, kHead holds the arguments expected in front,
 * and with() appends the tail that depends on the description, a2s, public_names and no_steam. The
 * parameterised test copies a case's fields into a fresh request and compares whole vectors, so a
 * changed order fails just like a changed value.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "servers/server_registry.hpp"

namespace qh {
namespace {

ServerSpawnRequest request() {
    ServerSpawnRequest r;
    r.profile.settings.profile = "p";
    r.profile.settings.version = "1.0.0";
    r.exe = "/v/bin/quillhaven-server";
    r.profile.settings.name = "Harbor";
    r.profile.settings.bind = "0.0.0.0";
    r.profile.settings.query_bind = "127.0.0.1";
    r.admin_token_file = "/root/runtime/admin-tokens/t.token";
    // Shares no text with the token file's path, so a hit in the search below can only be the
    // token itself; the path is expected on the command line.
    r.admin_token = "secret-token";
    r.discovery_dir = "/data/Quillhaven/servers";
    r.profile.max_players = 16;
    r.ports.game = 42069;
    r.ports.query = 42070;
    return r;
}

const std::vector<std::string> kHead = {
    "--server", "--bind", "0.0.0.0", "--port", "42069", "--server-name", "Harbor", "--max-players", "16",
    "--server-id", "ID", "--query-bind", "127.0.0.1", "--query-port", "42070",
    "--admin-token-file", "/root/runtime/admin-tokens/t.token", "--discovery-dir", "/data/Quillhaven/servers"};

std::vector<std::string> with(std::vector<std::string> tail) {
    auto v = kHead;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

struct ArgCase {
    const char* name;
    std::string description;
    bool a2s, public_names, no_steam;
    std::vector<std::string> want;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
};

class ServerArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ServerArguments, FollowTheFixedOrder) {
    const auto& c = GetParam();
    auto r = request();
    r.profile.server_description = c.description;
    r.profile.settings.a2s_enabled = c.a2s;
    r.profile.settings.public_player_names = c.public_names;
    r.no_steam = c.no_steam;
    const auto args = dedicated_server_arguments(r, "ID");
    EXPECT_EQ(args, c.want);
    // kHead has 19 entries. The a2s and player-name switches come in one form or the other, giving
    // at least 21; a description adds two and --no-steam one, giving at most 24.
    EXPECT_GE(args.size(), 21u);
    EXPECT_LE(args.size(), 24u);
    for (const auto& a : args) EXPECT_EQ(a.find("secret-token"), std::string::npos) << "the token never goes on the command line";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerArguments,
    ::testing::Values(
        ArgCase{"plain", "", true, false, false, with({"--a2s", "--no-public-player-names"})},
        ArgCase{"no_steam", "", true, false, true, with({"--a2s", "--no-public-player-names", "--no-steam"})},
        ArgCase{"everything", "A cosy map", true, true, true,
                with({"--server-description", "A cosy map", "--a2s", "--public-player-names", "--no-steam"})},
        ArgCase{"spaces_are_a_description", "   ", false, true, false,
                with({"--server-description", "   ", "--no-a2s", "--public-player-names"})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qh
