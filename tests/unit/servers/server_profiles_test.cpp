/*
 * Exercises saving, listing and deleting server profiles, first through the functions themselves
 * and then through the commands a page invokes. The profiles live in a settings file under a
 * temporary directory that is new for each test, so a test begins without a file. The command
 * tests hand the paths and the shared server state to a FakeApp before the first invoke, then
 * compare the resolved values or the error kinds and messages. Between them they fix two rules:
 * which names are accepted, and what is left on disk after a refusal or a delete.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "servers/dedicated.hpp"
#include "support/test_dir.hpp"
#include "unit/command/fake_app.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::read_file;
using qh::testing::write_file;

// Builds a valid profile that keeps the name exactly as given, so a test can pass one with blanks
// around it. The default server name is why names() shows entries such as "A=S".
ServerProfile named(std::string name, std::string server_name = "S") {
    ServerProfile p;
    p.settings.profile = std::move(name);
    p.settings.version = "1.0.0";
    p.settings.name = std::move(server_name);
    p.max_players = 8;
    p.settings.bind = "0.0.0.0";
    p.settings.query_bind = "127.0.0.1";
    return p;
}

// Lists "profile=server name" in stored order, so one comparison shows both which save won and
// whether the entry kept its place.
std::vector<std::string> names(const PathsPtr& paths) {
    std::vector<std::string> out;
    const auto profiles = list_server_profiles(paths).value();
    for (const auto& p : profiles) out.push_back(p.settings.profile + "=" + p.settings.name);
    return out;
}

class ServerProfiles : public ::testing::Test {
protected:
    // Must stay declared before paths, whose initialiser reads tmp.path(); members are initialised
    // in order of declaration.
    qh::testing::TempDir tmp;
    PathsPtr paths = std::make_shared<AppPaths>(AppPaths{tmp.path()});
};

TEST_F(ServerProfiles, SaveTrimsReplacesInPlaceAndAppendsOtherwise) {
    // No settings file exists yet: that reads as an empty list, not as an error.
    EXPECT_TRUE(list_server_profiles(paths).value().empty());
    // The ideographic space in front and the blank and tab behind are trimmed before the name is
    // stored or compared, which is why the later "Evening" replaces this entry.
    ASSERT_TRUE(save_server_profile(paths, named("\u3000 Evening \t", "A")));
    EXPECT_TRUE(fs::exists(settings_path(tmp.path())));
    ASSERT_TRUE(save_server_profile(paths, named("Morning", "B")));
    ASSERT_TRUE(save_server_profile(paths, named("evening", "C")));  // another case: another profile
    ASSERT_TRUE(save_server_profile(paths, named("Evening", "D")));  // replaces, keeps its place
    EXPECT_EQ(names(paths), (std::vector<std::string>{"Evening=D", "Morning=B", "evening=C"}));

    // A refused save must leave the file byte for byte as it was. The name used here, a blank, a
    // line feed and a no-break space, trims down to nothing.
    const std::string before = read_file(settings_path(tmp.path()));
    auto blank = save_server_profile(paths, named(" \n\u00a0"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code(), "invalid_profile");
    EXPECT_EQ(blank.error().display(), "profile name is required");
    EXPECT_EQ(read_file(settings_path(tmp.path())), before);
}

TEST_F(ServerProfiles, DeleteMatchesExactlyAndAlwaysRewrites) {
    ASSERT_TRUE(save_server_profile(paths, named("A")));
    ASSERT_TRUE(save_server_profile(paths, named("B")));
    // Delete does not trim as save does: " A " matches no profile, yet the call still succeeds and
    // both entries remain.
    ASSERT_TRUE(delete_server_profile(paths, " A "));
    EXPECT_EQ(names(paths), (std::vector<std::string>{"A=S", "B=S"}));
    ASSERT_TRUE(delete_server_profile(paths, "A"));
    EXPECT_EQ(names(paths), (std::vector<std::string>{"B=S"}));
    // With the file gone and no such profile, the delete has nothing to take out; the file exists
    // again afterwards only because delete writes the settings back in any case.
    fs::remove(settings_path(tmp.path()));
    ASSERT_TRUE(delete_server_profile(paths, "nobody"));
    EXPECT_TRUE(fs::exists(settings_path(tmp.path())));
}

TEST_F(ServerProfiles, AnUnreadableSettingsFileFailsFirst) {
    // A directory at the file's path makes reading fail whatever permissions the user running the
    // tests has.
    fs::create_directories(settings_path(tmp.path()));
    // The blank name alone would give invalid_profile. Getting io instead shows that
    // save_server_profile reads the settings before it judges the name.
    for (auto r : {list_server_profiles(paths).error(), save_server_profile(paths, named("  ")).error(),
                   delete_server_profile(paths, "A").error()}) {
        EXPECT_EQ(r.code(), "io");
    }
}

TEST_F(ServerProfiles, TheCommandsAreRegisteredWithTheirArgumentKeys) {
    auto app = std::make_shared<qh::testing::FakeApp>();
    app->state().manage(paths);
    app->state().manage(std::make_shared<ServerRegistry>());
    app->state().manage(std::make_shared<PortAllocator>());
    app->state().manage(std::make_shared<DiscoveryMap>());
    app->state().manage(HttpClient::build().value());

    // Leaves out the description, a2s_enabled and public_player_names. The listing below shows
    // what they default to: an empty text, true and false.
    const nlohmann::json profile = {{"name", "P"},         {"version", "9.9.9"}, {"server_name", "S"},
                                    {"max_players", 4},    {"bind", "0.0.0.0"},  {"game_port", nullptr},
                                    {"query_bind", "0.0.0.0"}, {"query_port", nullptr}};
    auto saved = qh::testing::invoke(app, "save_server_profile", {{"profile", profile}});
    ASSERT_TRUE(saved.resolved) << saved.value.dump();
    EXPECT_TRUE(saved.value.is_null());
    auto listed = qh::testing::invoke(app, "list_server_profiles");
    ASSERT_TRUE(listed.resolved);
    // The text comparison also fixes the key order, and that ports without a value are written as
    // null.
    EXPECT_EQ(listed.value.dump(),
              R"([{"name":"P","version":"9.9.9","server_name":"S","server_description":"","max_players":4,)"
              R"("bind":"0.0.0.0","game_port":null,"query_bind":"0.0.0.0","query_port":null,"a2s_enabled":true,)"
              R"("public_player_names":false}])");
    EXPECT_TRUE(qh::testing::invoke(app, "delete_server_profile", {{"name", "P"}}).resolved);
    auto servers = qh::testing::invoke(app, "list_dedicated_servers");
    ASSERT_TRUE(servers.resolved);
    EXPECT_EQ(servers.value.dump(), "[]");

    // The arguments here are complete and read without error, including a null graceSeconds and a
    // negative peerId, so each refusal comes from the state: the version is not installed, or no
    // server has the id x.
    const std::tuple<const char*, nlohmann::json, const char*> refused[] = {
        {"start_dedicated_server", {{"profile", profile}}, "not_installed"},
        {"stop_dedicated_server", {{"serverId", "x"}, {"graceful", true}, {"graceSeconds", nullptr}}, "server_not_found"},
        {"query_dedicated_server", {{"serverId", "x"}}, "server_not_found"},
        {"kick_player", {{"serverId", "x"}, {"peerId", -1}}, "server_not_found"},
        {"broadcast_message", {{"serverId", "x"}, {"message", "m"}}, "server_not_found"},
    };
    for (const auto& [command, args, kind] : refused) {
        auto a = qh::testing::invoke(app, command, args);
        // Tells a command that is not registered apart from one that ran and was refused.
        ASSERT_TRUE(a.handled) << command;
        ASSERT_FALSE(a.resolved) << command;
        EXPECT_EQ(a.value["kind"], kind) << command;
    }
    // The server x does not exist either, so this message shows that the arguments are read before
    // the server is looked up. Unlike the refusals above, the value is a plain string, not an
    // object with a kind.
    auto missing = qh::testing::invoke(app, "kick_player", {{"serverId", "x"}});
    EXPECT_EQ(missing.value, "invalid args `peerId` for command `kick_player`: command kick_player missing required key peerId");
}

// Whatever sends them, names the page would not take are refused by every command, naming the
// field, before anything is read, written or started; a name at the page's limit is taken.
TEST_F(ServerProfiles, BadNamesAreRefusedByEveryCommandThatTakesThem) {
    auto app = std::make_shared<qh::testing::FakeApp>();
    app->state().manage(paths);
    app->state().manage(std::make_shared<ServerRegistry>());
    app->state().manage(std::make_shared<PortAllocator>());
    app->state().manage(std::make_shared<DiscoveryMap>());
    const std::string smile = "\U0001F600";  // two UTF-16 units, as the page's field counts it
    // Comes to 64 UTF-16 units, exactly the limit, although it takes 128 bytes in UTF-8. A limit
    // counted in bytes would refuse it.
    std::string thirty_two_smiles;
    for (int i = 0; i < 32; ++i) thirty_two_smiles += smile;
    struct Case {
        const char* name;
        std::string text;
        const char* problem;  // nullptr: taken
    };
    // The "units_over" text has 64 code points but 63 + 2 = 65 UTF-16 units, so counting code
    // points would wrongly take it. The "nul" text is given its length of 3 because a string built
    // from the bare literal would end at the zero byte.
    const Case cases[] = {
        {"empty", "", "is required"},
        {"blank", " \t ", "is required"},
        {"nul", std::string("a\0b", 3), "must not hold control characters"},
        {"line_feed", "a\nb", "must not hold control characters"},
        {"delete", "a\x7F", "must not hold control characters"},
        {"c1_control", "a\u0085b", "must not hold control characters"},
        {"sixty_five", std::string(65, 'x'), "is longer than 64 characters"},
        {"ten_mib", std::string(10 << 20, 'x'), "is longer than 64 characters"},
        {"units_over", std::string(63, 'x') + smile, "is longer than 64 characters"},
        {"sixty_four", std::string(64, 'x'), nullptr},
        {"units_at_limit", thirty_two_smiles, nullptr},
        {"path_like", "../../x", nullptr},  // a name is only text: it names no file
    };
    auto profile_with = [](const std::string& name, const std::string& server_name) {
        return nlohmann::json{{"name", name},       {"version", "9.9.9"},         {"server_name", server_name},
                              {"max_players", 4},   {"bind", "0.0.0.0"},          {"game_port", nullptr},
                              {"query_bind", "0.0.0.0"}, {"query_port", nullptr}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field not under test gets a valid text, so a refusal can only come from the one
        // named in the message.
        for (const std::string field : {"profile name", "server name"}) {
            SCOPED_TRACE(field);
            const bool in_name = field == "profile name";
            const auto profile = profile_with(in_name ? c.text : "P", in_name ? "S" : c.text);
            auto saved = qh::testing::invoke(app, "save_server_profile", {{"profile", profile}});
            auto started = qh::testing::invoke(app, "start_dedicated_server", {{"profile", profile}});
            ASSERT_TRUE(saved.handled && started.handled);
            if (!c.problem) {
                EXPECT_TRUE(saved.resolved) << saved.value.dump();
                // Starting checks the name first and then looks for version 9.9.9, so
                // not_installed proves that the name got through.
                EXPECT_EQ(started.value["kind"], "not_installed") << "the name passed, the version is missing";
                continue;
            }
            const std::string want = field + " " + c.problem;
            for (const auto& a : {saved, started}) {
                ASSERT_FALSE(a.resolved);
                EXPECT_EQ(a.value["kind"], "invalid_profile");
                EXPECT_EQ(a.value["message"], want);
            }
        }
        // A profile kept from before the limit can still be deleted; the rest is refused.
        auto deleted = qh::testing::invoke(app, "delete_server_profile", {{"name", c.text}});
        // Delete refuses empty names and control characters but lets long names through.
        // "sixty_five", for example, fails to save with "is longer than 64 characters", yet
        // deleting it resolves.
        const bool refused = c.problem && std::string(c.problem).find("longer") == std::string::npos;
        EXPECT_EQ(deleted.resolved, !refused) << deleted.value.dump();
        if (refused) {
            EXPECT_EQ(deleted.value["kind"], "invalid_profile");
            EXPECT_EQ(deleted.value["message"], std::string("profile name ") + c.problem);
        }
    }
    // Only the names that were taken were saved.
    std::vector<std::string> kept;
    const auto profiles = list_server_profiles(paths).value();
    for (const auto& p : profiles) kept.push_back(p.settings.profile);
    // A taken profile name is deleted again at the end of its own round. The rounds that test the
    // server name save under "P", each replacing the one before, and nothing deletes "P", so a
    // single entry is left.
    EXPECT_EQ(kept, (std::vector<std::string>{"P"}));
}

}  // namespace
}  // namespace qh
