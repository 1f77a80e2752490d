#include <gtest/gtest.h>

#include <set>

#include "data/app_config.hpp"
#include "command/args.hpp"
#include "command/dispatch.hpp"
#include "log/log_capture.hpp"
#include "data/paths.hpp"
#include "unit/command/fake_app.hpp"

namespace qh {
namespace {

using testing::Answer;
using testing::FakeApp;

// Runs a wrapper built from `readers` synchronously, the way a command's task would.
template <class Body, class... Readers>
Answer run_wrapper(const std::shared_ptr<FakeApp>& app, const char* command, nlohmann::json args, Body body,
                   Readers... readers) {
    Answer out{true, false, nullptr};
    InvokeCall call;
    call.command = command;
    call.args = std::move(args);
    call.app = app;
    call.resolve = [&](const OrderedJson& v) { out = {true, true, v}; };
    call.reject = [&](const OrderedJson& v) { out = {true, false, v}; };
    cmd::run(std::move(call), "quillhaven_launcher_lib::commands::test", body, readers...);
    return out;
}

TEST(DispatchTest, UnknownNamesAreNotHandled) {
    auto app = std::make_shared<FakeApp>();
    app->state().manage(std::make_shared<AppPaths>(AppPaths{::testing::TempDir()}));
    for (const char* name : {"Get_config", "get_config ", "", "GET_CONFIG", "plugin:opener|open_url", "nope"}) {
        EXPECT_FALSE(testing::invoke(app, name).handled) << name;
    }
    EXPECT_TRUE(testing::invoke(app, "get_config").handled);
}

TEST(DispatchTest, TableRowsAreUniqueAndCallable) {
    std::set<std::string_view> names;
    for (const auto& e : command_table()) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_NE(e.handler, nullptr) << e.name;
    }
}

struct RejectCase {
    const char* what;
    nlohmann::json args;
    std::string rejection;
};

TEST(DispatchTest, ArgumentRejectionTexts) {
    auto app = std::make_shared<FakeApp>();
    int ran = 0;
    auto body = [&](const std::string&, bool, std::int32_t, std::optional<std::uint32_t>,
                    const std::optional<std::vector<std::string>>&, const std::optional<std::string>&,
                    const ChannelRef&, const ServerProfile&) -> Status {
        ++ran;
        return {};
    };
    const nlohmann::json profile = nlohmann::json::parse(
        R"({"name":"p","version":"1.0.0","server_name":"S","max_players":8,"bind":"0.0.0.0","query_bind":"0.0.0.0"})");
    const nlohmann::json good = {{"serverId", "s1"},     {"graceful", true},     {"peerId", -2147483648LL},
                                 {"graceSeconds", 4294967295LL}, {"extraArgs", {"-a", "b"}}, {"version", "1.0"},
                                 {"onEvent", "__CHANNEL__:7"},  {"profile", profile}};
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json a = good;
        if (value.is_discarded()) a.erase(key); else a[key] = std::move(value);
        return a;
    };
    const nlohmann::json absent(nlohmann::json::value_t::discarded);
    auto prefix = [](const char* key) { return std::string("invalid args `") + key + "` for command `t`: "; };

    const RejectCase cases[] = {
        {"missing text", with("serverId", absent), prefix("serverId") + "command t missing required key serverId"},
        {"text null", with("serverId", nullptr), prefix("serverId") + "invalid type: null, expected a string"},
        {"text number", with("serverId", 5), prefix("serverId") + "invalid type: integer `5`, expected a string"},
        {"missing bool", with("graceful", absent), prefix("graceful") + "command t missing required key graceful"},
        {"bool string", with("graceful", "true"), prefix("graceful") + "invalid type: string \"true\", expected a boolean"},
        {"i32 too big", with("peerId", 2147483648LL), prefix("peerId") + "invalid value: integer `2147483648`, expected i32"},
        {"i32 too small", with("peerId", -2147483649LL), prefix("peerId") + "invalid value: integer `-2147483649`, expected i32"},
        {"i32 float", with("peerId", 1.5), prefix("peerId") + "invalid type: floating point `1.5`, expected i32"},
        {"u32 too big", with("graceSeconds", 4294967296LL), prefix("graceSeconds") + "invalid value: integer `4294967296`, expected u32"},
        {"u32 negative", with("graceSeconds", -1), prefix("graceSeconds") + "invalid value: integer `-1`, expected u32"},
        {"list as string", with("extraArgs", "-a"), prefix("extraArgs") + "invalid type: string \"-a\", expected a sequence"},
        {"list of numbers", with("extraArgs", {1}), prefix("extraArgs") + "invalid type: integer `1`, expected a string"},
        {"optional text number", with("version", 1), prefix("version") + "invalid type: integer `1`, expected a string"},
        {"channel missing", with("onEvent", absent), prefix("onEvent") + "command t missing required key onEvent"},
        {"channel number", with("onEvent", 7), prefix("onEvent") + "invalid type: integer `7`, expected a string"},
        {"channel form", with("onEvent", "7"), "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel id", with("onEvent", "__CHANNEL__:x"), "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel id range", with("onEvent", "__CHANNEL__:4294967296"), "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        {"profile missing field", with("profile", {{"name", "p"}}), prefix("profile") + "missing field `version`"},
        {"profile wrong type", with("profile", "p"), prefix("profile") + "invalid type: string \"p\", expected struct ServerProfile"},
        {"args not an object", nlohmann::json::array(), prefix("serverId") + "command t missing required key serverId"},
    };
    for (const auto& c : cases) {
        ran = 0;
        auto a = run_wrapper(app, "t", c.args, body, cmd::text("serverId"), cmd::boolean("graceful"), cmd::i32("peerId"),
                             cmd::optional_u32("graceSeconds"), cmd::optional_texts("extraArgs"),
                             cmd::optional_text("version"), cmd::channel("onEvent"), cmd::arg<ServerProfile>("profile"));
        EXPECT_FALSE(a.resolved) << c.what;
        EXPECT_EQ(a.value, OrderedJson(c.rejection)) << c.what;
        EXPECT_EQ(ran, 0) << c.what;
    }

    // The first parameter that cannot be taken decides.
    auto first = run_wrapper(app, "t", nlohmann::json::object(), body, cmd::text("serverId"), cmd::boolean("graceful"),
                             cmd::i32("peerId"), cmd::optional_u32("graceSeconds"), cmd::optional_texts("extraArgs"),
                             cmd::optional_text("version"), cmd::channel("onEvent"), cmd::arg<ServerProfile>("profile"));
    EXPECT_EQ(first.value, OrderedJson(prefix("serverId") + "command t missing required key serverId"));

    auto ok = run_wrapper(app, "t", good, body, cmd::text("serverId"), cmd::boolean("graceful"), cmd::i32("peerId"),
                          cmd::optional_u32("graceSeconds"), cmd::optional_texts("extraArgs"),
                          cmd::optional_text("version"), cmd::channel("onEvent"), cmd::arg<ServerProfile>("profile"));
    EXPECT_TRUE(ok.resolved);
    EXPECT_TRUE(ok.value.is_null());
    EXPECT_EQ(ran, 1);
}

TEST(DispatchTest, OptionalArgumentsAcceptNullAndAbsence) {
    auto app = std::make_shared<FakeApp>();
    auto body = [](std::optional<std::uint32_t> n, const std::optional<std::vector<std::string>>& list,
                   const std::optional<std::string>& text) {
        return OrderedJson{{"n", n ? OrderedJson(*n) : OrderedJson()},
                           {"list", list ? OrderedJson(*list) : OrderedJson()},
                           {"text", text ? OrderedJson(*text) : OrderedJson()}};
    };
    for (const nlohmann::json& args : {nlohmann::json::object(),
                                       nlohmann::json{{"n", nullptr}, {"list", nullptr}, {"text", nullptr}}}) {
        auto a = run_wrapper(app, "t", args, body, cmd::optional_u32("n"), cmd::optional_texts("list"),
                             cmd::optional_text("text"));
        ASSERT_TRUE(a.resolved);
        EXPECT_EQ(a.value.dump(), R"({"n":null,"list":null,"text":null})");
    }
    auto a = run_wrapper(app, "t", {{"n", 0}, {"list", {"x"}}, {"text", ""}, {"unused", {1, 2}}}, body,
                         cmd::optional_u32("n"), cmd::optional_texts("list"), cmd::optional_text("text"));
    ASSERT_TRUE(a.resolved);
    EXPECT_EQ(a.value.dump(), R"({"n":0,"list":["x"],"text":""})");
}

TEST(DispatchTest, StateAndChannelParameters) {
    auto app = std::make_shared<FakeApp>();
    auto missing = run_wrapper(app, "get_config", nlohmann::json::object(),
                               [](const std::shared_ptr<AppPaths>&) { return 1; }, cmd::state<AppPaths>("paths"));
    EXPECT_EQ(missing.value, OrderedJson("state not managed for field `paths` on command `get_config`. You must call "
                                         "`.manage()` before using this command"));

    auto sent = run_wrapper(
        app, "t", {{"onEvent", "__CHANNEL__:42"}},
        [](const ChannelRef& ch) {
            ch.send(OrderedJson{{"type", "queued"}});
            return ch.id();
        },
        cmd::channel("onEvent"));
    ASSERT_TRUE(sent.resolved);
    EXPECT_EQ(sent.value, 42);
    ASSERT_EQ(app->channel_messages.size(), 1u);
    EXPECT_EQ(app->channel_messages[0].first, 42u);
    EXPECT_EQ(app->channel_messages[0].second.dump(), R"({"type":"queued"})");

    // A channel the page may leave out: absent or null takes nothing; a bad one is refused.
    auto body = [](const ChannelRef& ch) { return ch.send(OrderedJson{{"type", "verifying"}}); };
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"onEvent", nullptr}}}) {
        auto quiet = run_wrapper(app, "t", args, body, cmd::optional_channel("onEvent"));
        ASSERT_TRUE(quiet.resolved) << args.dump();
        EXPECT_EQ(quiet.value, false) << args.dump();
    }
    EXPECT_EQ(app->channel_messages.size(), 1u);
    auto given = run_wrapper(app, "t", {{"onEvent", "__CHANNEL__:9"}}, body, cmd::optional_channel("onEvent"));
    EXPECT_EQ(given.value, true);
    ASSERT_EQ(app->channel_messages.size(), 2u);
    EXPECT_EQ(app->channel_messages[1].first, 9u);
    auto bad = run_wrapper(app, "t", {{"onEvent", "9"}}, body, cmd::optional_channel("onEvent"));
    EXPECT_FALSE(bad.resolved);
}

TEST(DispatchTest, BodyErrorsAnswerTheErrorObject) {
    auto app = std::make_shared<FakeApp>();
    auto a = run_wrapper(app, "t", {{"version", "1.2.0"}},
                         [](const std::string& v) -> Result<int> { return fail(LauncherError::not_installed(v)); },
                         cmd::text("version"));
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value.dump(), R"({"kind":"not_installed","message":"Version '1.2.0' is not installed"})");
}

TEST(DispatchTest, SpanFieldsFollowTheWrapperKind) {
    auto app = std::make_shared<FakeApp>();
    log::LogCapture capture("debug");
    auto emit = [](auto&&...) {
        QH_INFO("quillhaven_launcher_lib::commands::test", "body ran");
        return true;
    };
    auto call = [&](const char* name, nlohmann::json args) {
        InvokeCall c;
        c.command = name;
        c.args = std::move(args);
        c.app = app;
        c.resolve = [](const OrderedJson&) {};
        c.reject = [](const OrderedJson& v) { ADD_FAILURE() << v.dump(); };
        return c;
    };
    const char* target = "quillhaven_launcher_lib::commands::test";
    cmd::run(call("uninstall_launcher", {{"removeData", true}}), target, emit, cmd::boolean("removeData"));
    cmd::run(call("set_last_played", {{"version", "1.2"}}), target, emit, cmd::optional_text("version"));
    cmd::run(call("set_last_played", nlohmann::json::object()), target, emit, cmd::optional_text("version"));
    cmd::run_fields(call("kick_player", {{"serverId", "s-1"}, {"peerId", 7}}), target, {"serverId"}, emit,
                    cmd::text("serverId"), cmd::i32("peerId"));
    cmd::run_with(
        call("start_dedicated_server", {{"profile", {"p", "1.0.0", "S", "", 8, "b", nullptr, "q"}}}), target,
        [](const ServerProfile& p) {
            return std::vector{log::display("profile", std::string_view(p.settings.profile)),
                               log::display("version", std::string_view(p.settings.version))};
        },
        emit, cmd::arg<ServerProfile>("profile"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    const char* expected[] = {
        " INFO uninstall_launcher{remove_data=true}: quillhaven_launcher_lib::commands::test: body ran",
        " INFO set_last_played{version=Some(\"1.2\")}: quillhaven_launcher_lib::commands::test: body ran",
        " INFO set_last_played{version=None}: quillhaven_launcher_lib::commands::test: body ran",
        " INFO kick_player{server_id=s-1}: quillhaven_launcher_lib::commands::test: body ran",
        " INFO start_dedicated_server{profile=p version=1.0.0}: quillhaven_launcher_lib::commands::test: body ran",
    };
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
}

TEST(DispatchTest, SnakeCaseOfKeys) {
    EXPECT_EQ(cmd::snake_case("serverId"), "server_id");
    EXPECT_EQ(cmd::snake_case("removeData"), "remove_data");
    EXPECT_EQ(cmd::snake_case("version"), "version");
}

}  // namespace
}  // namespace qh
