/*
 * Checks how a server's status JSON is read into ServerStatus and written back, and how a bind
 * address becomes the host that a status request goes to. kFull holds a value for each key and
 * kMinimal only the required ones; replace() derives most parse cases from kMinimal by a single
 * edit, so a failure points at one rule. The host test lists accepted addresses with their
 * results, then texts that must be refused.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "servers/server_status.hpp"

namespace qh {
namespace {

// Has to stay in the order the writer uses, because the test compares the text written back with
// this one. The negative peer_id and connected_seconds check that both survive as signed numbers.
constexpr const char* kFull =
    R"({"schema_version":2,"server_id":"S1","name":"Harbor","description":"Cosy","bind":"0.0.0.0",)"
    R"("game_port":42069,"query_port":42070,"max_players":16,"player_count":1,"tick_rate_hz":30,)"
    R"("build_version":"1.0.0","game_id":"quillhaven","uptime_seconds":12,"started_at":"t0",)"
    R"("phase":"lobby","map_name":null,"public_player_names":true,"a2s_enabled":false,"pid":99,)"
    R"("players":[{"peer_id":-1,"name":"Ann","is_alive":true,"is_ready":false,"is_leader":true,)"
    R"("joined_at":"t1","connected_seconds":-5}]})";

// The required fields only.
constexpr const char* kMinimal =
    R"({"server_id":"S1","name":"Harbor","bind":"0.0.0.0","game_port":42069,"query_port":42070,)"
    R"("max_players":16,"player_count":0,"tick_rate_hz":30,"build_version":"1.0.0","uptime_seconds":12,)"
    R"("started_at":"t0","public_player_names":true,"a2s_enabled":false,"pid":99})";

// Changes the first match only, and from must occur in text: std::string::replace throws when find
// returns npos. Replacing "{" puts a new key in front of the existing ones.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(ServerStatusRecord, WritesEveryKeyInOrderWithNullsForNothing) {
    auto full = json::parse<ServerStatus>(kFull);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(json::dump_compact(*full), kFull);

    auto minimal = json::parse<ServerStatus>(kMinimal);
    ASSERT_TRUE(minimal) << minimal.error().message;
    // Keys that are absent fall back to zero, an empty text, no value or an empty list, without an
    // error.
    EXPECT_EQ(minimal->schema_version, 0u);
    EXPECT_EQ(minimal->description, "");
    EXPECT_EQ(minimal->game_id, "");
    EXPECT_FALSE(minimal->phase);
    EXPECT_FALSE(minimal->map_name);
    EXPECT_TRUE(minimal->players.empty());
    const std::string written = json::dump_compact(*minimal);
    // What was absent in the input is still written, as null for phase and map_name and as [] for
    // players, so a reader finds the keys either way.
    EXPECT_NE(written.find(R"("phase":null,"map_name":null)"), std::string::npos) << written;
    EXPECT_TRUE(written.ends_with(R"("pid":99,"players":[]})")) << written;
}

struct StatusCase {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: reads
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class ServerStatusParse : public ::testing::TestWithParam<StatusCase> {};

// A case that reads is checked only for success. A refused one must name its cause, matched as
// part of the message so that the position or wording around it may differ.
TEST_P(ServerStatusParse, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto r = json::parse<ServerStatus>(c.text);
    if (!c.error_part) {
        EXPECT_TRUE(r) << r.error().message;
    } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
}

// A record may also come as an array in field order. Nineteen values end at pid and leave out only
// players, which may be absent; eighteen lack the required pid and are refused. Null is fine for
// phase, but not for players or description: their defaults apply to a missing key, not to a null.
// 65536 is one more than a 16-bit port can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerStatusParse,
    ::testing::Values(
        StatusCase{"unknown_key_skipped", replace(kMinimal, "{", R"({"extra":[{"x":null}],)"), nullptr},
        StatusCase{"phase_null", replace(kMinimal, "{", R"({"phase":null,)"), nullptr},
        StatusCase{"array_of_19",
                   R"([0,"S1","Harbor","","0.0.0.0",1,2,3,0,30,"b","",5,"t",null,null,false,true,9])", nullptr},
        StatusCase{"array_of_18", R"([0,"S1","Harbor","","0.0.0.0",1,2,3,0,30,"b","",5,"t",null,null,false,true])",
                   "struct ServerStatus with 20 elements"},
        StatusCase{"players_null", replace(kMinimal, "{", R"({"players":null,)"), "invalid type: null"},
        StatusCase{"description_null", replace(kMinimal, "{", R"({"description":null,)"), "invalid type: null"},
        StatusCase{"name_twice", replace(kMinimal, "{", R"({"name":"x",)"), "duplicate field `name`"},
        StatusCase{"missing_pid", replace(kMinimal, R"(,"pid":99)", ""), "missing field `pid`"},
        StatusCase{"game_port_too_big", replace(kMinimal, "42069", "65536"), "65536"},
        StatusCase{"game_port_negative", replace(kMinimal, "42069", "-1"), "-1"},
        StatusCase{"exponent", replace(kMinimal, "\"uptime_seconds\":12", "\"uptime_seconds\":1e3"), "1e3"},
        StatusCase{"player_short_array", replace(kMinimal, "{", R"({"players":[[1,null,true]],)"),
                   "struct ServerStatusPlayer with 7 elements"},
        StatusCase{"player_not_a_record", replace(kMinimal, "{", R"({"players":[5],)"), "struct ServerStatusPlayer"},
        StatusCase{"not_a_record", "\"ok\"", "struct ServerStatus"},
        StatusCase{"trailing_bytes", std::string(kMinimal) + "x", "trailing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerStatusHost, BindAddressesBecomeHostsOrAreRefused) {
    const std::pair<const char*, const char*> ok[] = {
        {"0.0.0.0", "127.0.0.1"},       {"127.0.0.1", "127.0.0.1"},   {"192.168.1.20", "192.168.1.20"},
        {"::", "[::1]"},                {"::1", "[::1]"},             {"[fe80::2]", "[fe80::2]"},
        {"localhost", "localhost"},     {"game-01.lan", "game-01.lan"},
    };
    for (const auto& [bind, host] : ok) {
        auto r = status_host_for_bind(bind);
        ASSERT_TRUE(r) << bind << ": " << r.error();
        EXPECT_EQ(*r, host) << bind;
    }
    // Each of these could change where the request goes or what it asks for.
    const char* refused[] = {" 0.0.0.0", "", "evil.com/x?", "user@host", "host:80", "a b", "1.2.3",
                             "-lead", "a..b", "fe80::1%eth0", "[::1", "10.0.0.1#", "\xC3\xA9.lan", "host\n"};
    for (const char* bind : refused) {
        auto r = status_host_for_bind(bind);
        EXPECT_FALSE(r) << bind;
        // EXPECT_FALSE lets the loop go on after a failure, and error() may be read only when
        // there is no value.
        if (!r) {
            EXPECT_NE(r.error().find("is neither an IP address nor a host name"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qh
