/*
 * Drives shell::Bridge the way a page does: JSON message texts go into receive(), and the answers
 * are taken from its outbox. Harness stands in for the host, noting what would be opened and
 * keeping calls of the command "known" in held, so a test decides when and how they are answered.
 * The tests cover refused messages and sources, the opener commands, repeated keys, the order of
 * channel messages across threads, a change of document, and the script text that carries a batch
 * to the page.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "command/args.hpp"
#include "data/app_config.hpp"
#include "shell/ipc.hpp"
#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

using json = nlohmann::ordered_json;

// The callbacks given to the bridge capture this, so a Harness must stay where it was built and
// must not be copied or moved.
struct Harness {
    AppContext context = generate_context(embedded_assets());
    std::vector<InvokeCall> held;  // calls the fake dispatcher keeps for the test
    std::shared_ptr<shell::Bridge> bridge;
    std::vector<std::string> opened;

    explicit Harness(shell::Dispatcher d = nullptr) {
        shell::HostOps ops;
        ops.open = [this](const std::string& t) -> Status {
            opened.push_back(t);
            return {};
        };
        bridge = shell::Bridge::create(context, ops, d ? d : [this](InvokeCall c) {
            // Returning false tells the bridge that no such command exists, which it turns into
            // the "not found" rejection. Returning true takes over the call and the duty to answer
            // it.
            if (c.command != "known") return false;
            held.push_back(std::move(c));
            return true;
        });
    }
    void send(const json& message, CallSource source = {"main", true}) { bridge->receive(message.dump(), source); }
    // Waits until `n` messages are queued (commands may answer from their own threads).
    std::vector<json> take(size_t n) {
        std::vector<json> out;
        // Each poll empties the outbox, so messages are collected across polls in their order. The
        // outcome of the wait is not reported: callers must check the size, which can also be
        // above n.
        qh::testing::wait_until([&] {
            for (auto& m : bridge->outbox().drain()) out.push_back(std::move(m));
            return out.size() >= n;
        });
        return out;
    }
};

TEST(IpcBridge, RejectionTexts) {
    Harness h;
    struct Case {
        std::string text;
        json expected;  // the one message the page gets, or null for none
    };
    // In call 5 the URL itself is acceptable, so the refusal is due to "with" alone. In call 8 the
    // command exists, so it is the array given as args that is refused.
    const Case cases[] = {
        {R"({"call":1,"cmd":"no_such_command","args":{}})",
         {{"kind", "reject"}, {"call", 1}, {"value", "Command no_such_command not found"}}},
        {R"({"call":2,"cmd":"plugin:window|close"})",
         {{"kind", "reject"}, {"call", 2}, {"value", "plugin:window|close not allowed by the permission table"}}},
        {R"({"call":3,"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
         {{"kind", "reject"}, {"call", 3}, {"value", "Not allowed to open url file:///etc/passwd"}}},
        {R"({"call":4,"cmd":"plugin:opener|open_url","args":{}})",
         {{"kind", "reject"}, {"call", 4}, {"value", "invalid args `url` for command `open_url`: expected a string"}}},
        {R"({"call":5,"cmd":"plugin:opener|open_url","args":{"url":"https://x.test/","with":"sh"}})",
         {{"kind", "reject"}, {"call", 5}, {"value", "open_url: choosing the program is not allowed"}}},
        {R"({"call":6,"cmd":"plugin:path|join"})",
         {{"kind", "reject"}, {"call", 6}, {"value", "Command plugin:path|join not found"}}},
        {R"({"call":7,"cmd":""})",
         {{"kind", "reject"}, {"call", 7}, {"value", "invalid IPC message: `cmd` must be a non-empty string"}}},
        {R"({"call":8,"cmd":"known","args":[1]})",
         {{"kind", "reject"}, {"call", 8}, {"value", "invalid IPC message: `args` must be an object"}}},
        {R"({"call":9,"cmd":"plugin:app|version"})", {{"kind", "resolve"}, {"call", 9}, {"value", "0.7.0"}}},
        // Nothing to answer: no call id, or call 0 (fire and forget).
        {R"({"call":-1,"cmd":"known"})", nullptr},
        {R"({"cmd":"known"})", nullptr},
        {"not json", nullptr},
        {R"({"call":0,"cmd":"no_such_command"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h.bridge->receive(c.text, {"main", true});
        // These answers are queued before receive() returns, so no waiting is needed, and an empty
        // outbox really means no answer.
        auto got = h.bridge->outbox().drain();
        if (c.expected.is_null()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.expected);
        }
    }
    // Three of the messages name "known": the one with array args, the one with call -1 and the
    // one without a call. None of them may reach the dispatcher.
    EXPECT_TRUE(h.held.empty());
}

// The parsed arguments keep only the last of a repeated key; the reader of that argument must
// still see that the page sent it twice.
TEST(IpcBridge, ARepeatedKeyInAnArgumentRefusesThatArgument) {
    struct Case {
        const char* name;
        std::string args;
        const char* profile_fault;  // nullptr: the profile reads
        bool name_fault = false;
    };
    // The members that follow the name, without the opening brace or a comma at either end, so a
    // case can add a repeated key before or after them.
    const std::string profile =
        R"("version":"1.0.0","server_name":"S","max_players":8,"bind":"0.0.0.0","game_port":null,)"
        R"("query_bind":"0.0.0.0","query_port":null)";
    // "nested_object" repeats a key inside "extra", which is no field of a profile, and still the
    // whole argument is refused. "other_argument" repeats only the name beside the profile, so the
    // profile reads as D1.
    const Case cases[] = {
        {"clean", R"({"profile":{"name":"D1",)" + profile + "}}", nullptr},
        {"repeated_name", R"({"profile":{"name":"D1","name":"D2",)" + profile + "}}",
         "invalid args `profile` for command `known`: duplicate field `name`"},
        {"repeated_late_key", R"({"profile":{"name":"D1",)" + profile + R"(,"bind":"127.0.0.1"}})",
         "invalid args `profile` for command `known`: duplicate field `bind`"},
        {"repeated_argument", R"({"profile":{"name":"D1",)" + profile + R"(},"profile":{"name":"D2",)" + profile + "}}",
         "invalid args `profile` for command `known`: duplicate field `profile`"},
        {"nested_object", R"({"profile":{"name":"D1",)" + profile + R"(,"extra":[{"a":1,"a":2}]}})",
         "invalid args `profile` for command `known`: duplicate field `a`"},
        // Only the argument that repeats a key is refused; the others read as sent.
        {"other_argument", R"({"profile":{"name":"D1",)" + profile + R"(},"name":"N","name":"M"})", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Joined as text on purpose: a json object built here would already have merged the
        // repeated keys, and the bridge would have nothing to notice.
        h.bridge->receive(R"({"call":1,"cmd":"known","args":)" + c.args + "}", {"main", true});
        // The call is dispatched in spite of the repeated key; the fault shows only when a command
        // reads that argument.
        ASSERT_EQ(h.held.size(), 1u);
        auto read = cmd::arg<ServerProfile>("profile").read(h.held[0]);
        if (c.profile_fault) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.profile_fault);
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->settings.profile, "D1");
        }
        // Only "other_argument" sends a name beside the profile, so the result is not checked for
        // the rest.
        auto name = cmd::text("name").read(h.held[0]);
        if (c.name_fault) {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error(), "invalid args `name` for command `known`: duplicate field `name`");
        }
    }
}

// The first message comes from a source not called "main", the others from "main" with the second
// field false. Even an unknown command, normally rejected with a text, stays unanswered, so such a
// source learns nothing about which commands exist.
TEST(IpcBridge, RefusedSourcesGetNoAnswerAndRunNothing) {
    Harness h;
    h.send({{"call", 1}, {"cmd", "known"}}, {"other", true});
    h.send({{"call", 2}, {"cmd", "plugin:app|version"}}, {"main", false});
    h.send({{"call", 3}, {"cmd", "no_such_command"}}, {"main", false});
    EXPECT_TRUE(h.bridge->outbox().drain().empty());
    EXPECT_TRUE(h.held.empty());
}

TEST(IpcBridge, OpenUrlInScopeGoesToTheOpener) {
    Harness h;
    h.send({{"call", 1}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://example.com/a b"}}}});
    auto got = h.take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"kind", "resolve"}, {"call", 1}, {"value", nullptr}}));
    // The URL reaches the opener exactly as sent, with its blank not encoded.
    EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.com/a b"});
}

TEST(IpcBridge, RevealItemOpensTheFolderOfAFileOnly) {
    const qh::testing::TempDir tmp;
    const auto& dir = tmp.path();
    std::filesystem::create_directories(dir / "sub");
    { std::ofstream(dir / "bundle.zip") << "zip"; }
    // Points at a real file, so refusing it shows that the link itself is examined and not
    // followed.
    std::filesystem::create_symlink(dir / "bundle.zip", dir / "link.zip");
    const std::string file = (dir / "bundle.zip").string();
    struct Case {
        json args;
        std::string rejection;  // empty: resolved, and the file's folder opened
    };
    // A missing "paths", an empty list and a list of two give the same text. Past that check the
    // path must be an absolute one to a regular file: a bare name, a folder, a link and a missing
    // file are refused alike, each with the path as sent.
    const Case cases[] = {
        {{{"paths", {file}}}, ""},
        {{{"paths", json::array()}}, "invalid args `paths` for command `reveal_item_in_dir`: expected one path"},
        {{{"paths", {file, file}}}, "invalid args `paths` for command `reveal_item_in_dir`: expected one path"},
        {{{"path", file}}, "invalid args `paths` for command `reveal_item_in_dir`: expected one path"},
        {{{"paths", {"bundle.zip"}}}, "reveal_item_in_dir: not a file: bundle.zip"},
        {{{"paths", {(dir / "sub").string()}}}, "reveal_item_in_dir: not a file: " + (dir / "sub").string()},
        {{{"paths", {(dir / "link.zip").string()}}}, "reveal_item_in_dir: not a file: " + (dir / "link.zip").string()},
        {{{"paths", {(dir / "gone.zip").string()}}}, "reveal_item_in_dir: not a file: " + (dir / "gone.zip").string()},
    };
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // A new harness per case keeps opened limited to what this case caused.
        Harness h;
        h.send({{"call", ++call}, {"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", c.args}});
        auto got = h.take(1);
        ASSERT_EQ(got.size(), 1u);
        if (c.rejection.empty()) {
            EXPECT_EQ(got[0], (json{{"kind", "resolve"}, {"call", call}, {"value", nullptr}}));
            // The folder is handed to the opener, not the file, so the file itself is not
            // launched.
            EXPECT_EQ(h.opened, std::vector<std::string>{dir.string()});
        } else {
            EXPECT_EQ(got[0], (json{{"kind", "reject"}, {"call", call}, {"value", c.rejection}}));
            EXPECT_TRUE(h.opened.empty());
        }
    }
}

// Every channel message of a call reaches the page before that call's answer, and each
// channel keeps its order, with several calls running at once on their own threads.
TEST(IpcBridge, ChannelMessagesInOrderBeforeTheAnswer) {
    // Replaces the default dispatcher with one that answers each call from its own thread. It
    // returns true before the work is done, so the calls overlap.
    Harness h([](InvokeCall call) {
        // The call is moved into the thread because it has to outlive the dispatcher's return. The
        // threads are detached, and waiting for their messages below takes the place of joining
        // them.
        std::thread([call = std::move(call)] {
            const auto channel = call.args.at("onEvent").get<ChannelId>();
            for (int i = 0; i < 200; ++i) call.app->send_channel(channel, json{{"seq", i}});
            call.resolve(json{{"done", channel}});
        }).detach();
        return true;
    });
    constexpr int kCalls = 8;
    // Channel ids are the call id plus 100, so call 3 uses channel 103 and either number can be
    // worked out from the other.
    for (int c = 1; c <= kCalls; ++c) h.send({{"call", c}, {"cmd", "work"}, {"args", {{"onEvent", 100 + c}}}});
    // Each call yields 200 channel messages and one answer: 8 * 201 = 1608.
    auto got = h.take(kCalls * 201);
    ASSERT_EQ(got.size(), size_t(kCalls * 201));
    std::map<int, int> next_seq;
    std::map<int, bool> answered;
    for (const auto& m : got) {
        if (m["kind"] == "channel") {
            const int ch = m["channel"];
            EXPECT_FALSE(answered[ch - 100]) << "channel message after the answer";
            // The counter starts at zero for a new channel, so a lost, repeated or swapped message
            // fails here. Messages of different channels may mix freely.
            EXPECT_EQ(m["message"]["seq"], next_seq[ch]++);
        } else {
            ASSERT_EQ(m["kind"], "resolve");
            const int call = m["call"];
            // At the moment of the answer, the channel must already have delivered its 200
            // messages.
            EXPECT_EQ(next_seq[100 + call], 200);
            EXPECT_EQ(m["value"]["done"], 100 + call);
            answered[call] = true;
        }
    }
    EXPECT_EQ(answered.size(), size_t(kCalls));
}

// Both calls are held unanswered at first, so the test can answer one twice and the other only
// after the page has changed.
TEST(IpcBridge, OneAnswerPerCallAndNothingForAnOldDocument) {
    Harness h;
    h.send({{"call", 1}, {"cmd", "known"}});
    h.send({{"call", 2}, {"cmd", "known"}});
    ASSERT_EQ(h.held.size(), 2u);
    h.held[0].resolve(1);
    h.held[0].reject("late");  // ignored: the call was answered
    EXPECT_EQ(h.bridge->outbox().drain(), (std::vector<json>{{{"kind", "resolve"}, {"call", 1}, {"value", 1}}}));

    // Call 2 is still open and belongs to the document that is now gone. Sending on a channel
    // returns false, which tells a running command that nobody listens, and its late answer is
    // dropped without an error.
    h.bridge->new_document();
    EXPECT_FALSE(h.held[1].app->send_channel(7, "stale"));
    h.held[1].resolve("stale");
    EXPECT_TRUE(h.bridge->outbox().drain().empty());
}

TEST(IpcBridge, ScriptTextIsJsonWithLineSeparatorsEscaped) {
    // Holds both line separators, a closing script tag and both kinds of quote, the characters
    // most likely to break a script built from text.
    const json message = {{"kind", "channel"}, {"message", "a\u2028b\u2029c</script>\"'"}};
    const std::string text = shell::json_for_script(message);
    // JSON allows U+2028 and U+2029 raw inside strings, but older JavaScript ends a line at them,
    // which would cut a string literal in two. Written as escapes they still parse back to the
    // same message.
    EXPECT_EQ(text.find("\u2028"), std::string::npos);
    EXPECT_EQ(text.find("\u2029"), std::string::npos);
    EXPECT_NE(text.find("\\u2028"), std::string::npos);
    EXPECT_EQ(json::parse(text), message);
    // Invalid UTF-8 from a command never breaks the script.
    EXPECT_NO_THROW(shell::json_for_script(json(std::string("bad \xff byte"))));
    // The page's receiver is called only if it exists, so a script that runs before the page has
    // set it up does nothing instead of throwing.
    EXPECT_EQ(shell::deliver_script({json(1)}), "window.__qhIpc&&window.__qhIpc.deliver(\"[1]\");");
    // The batch travels as a string holding its JSON text, separators escaped there too.
    const std::string script = shell::deliver_script({message});
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    const std::string prefix = "window.__qhIpc&&window.__qhIpc.deliver(";
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    // Drops the prefix and the closing ");", two characters, which leaves the quoted string
    // literal.
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    // Two parses undo the two layers: the first turns the literal into the JSON text, the second
    // turns that text into the array of messages.
    EXPECT_EQ(json::parse(json::parse(literal).get<std::string>()), json::array({message}));
}

}  // namespace
}  // namespace qh
