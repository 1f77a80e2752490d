/*
 * Tests the launcher's settings record from its text form up to the commands that change it. The
 * read tests pin which JSON is accepted and the exact error texts; the file tests cover loading,
 * saving, size limits, corrupt files and concurrent changes under a fresh root; the command tests
 * drive the same storage through handle_invoke with a fake application. One rule runs through
 * them: content that does not parse loads as defaults and is kept aside by the next save, while a
 * path that cannot be read is an I/O error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include "commands/config.hpp"
#include "data/app_config.hpp"
#include "log/log_capture.hpp"
#include "unit/command/fake_app.hpp"
#include "data/paths.hpp"
#include "base/file_caps.hpp"

#include <fmt/format.h>

namespace qh {
namespace {

namespace fs = std::filesystem;

// The process id keeps test processes that run at the same time apart, and the name keeps the
// tests of one process apart. Whatever an earlier call left under the same name is removed, so
// calling this in a loop gives an empty root each round.
fs::path fresh_root(const std::string& name) {
    fs::path root = fs::path(::testing::TempDir()) / ("qh_config_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// A fresh root has no settings folder yet, so it is made here. The stream is a temporary and
// closes at the end of its statement, so the text is on disk before the caller loads it.
void write_settings(const fs::path& root, std::string_view text) {
    fs::create_directories(settings_path(root).parent_path());
    std::ofstream(settings_path(root), std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, so compare with text that is not empty when
// the file has to exist.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The smallest object that reads as a profile: six of its eleven fields. The description, both
// ports and the two flags are left to their defaults.
const std::string kProfile =
    R"({"name":"p","version":"1.0.0","server_name":"S","max_players":8,"bind":"0.0.0.0","query_bind":"0.0.0.0"})";

// The numeric cases stand one step outside their type: port 65536 is one past the 16-bit limit,
// 4294967296 players one past the 32-bit limit, and -1 is below zero. The array case has a sixth
// element where the record has five fields. One wrong field inside one profile is enough to lose
// the whole record.
TEST(AppConfigReadTest, FileContentsThatFallBackToDefaults) {
    // Each text is not a valid AppConfig: the whole record becomes the defaults.
    const char* invalid[] = {
        "",
        "   ",
        "not json",
        "\xEF\xBB\xBF{}",
        R"({"channel":"x"} trailing)",
        R"({"channel":"a","channel":"b"})",
        R"({"channel":null})",
        R"({"use_steam":"yes"})",
        R"({"server_profiles":null})",
        R"({"server_profiles":[{"name":"p","version":"1","server_name":"S","max_players":8,"bind":"b"}]})",
        R"({"server_profiles":[{"name":"p","version":"1","server_name":"S","max_players":8,"bind":"b","query_bind":"q","game_port":65536}]})",
        R"({"server_profiles":[{"name":"p","version":"1","server_name":"S","max_players":4294967296,"bind":"b","query_bind":"q"}]})",
        R"({"server_profiles":[{"name":"p","version":"1","server_name":"S","max_players":-1,"bind":"b","query_bind":"q"}]})",
        R"(["u","c",null,true,[],"extra"])",
        R"("a string")",
        R"({"last_played_version":5})",
    };
    for (const char* text : invalid) {
        const fs::path root = fresh_root("invalid");
        write_settings(root, text);
        auto c = load_app_config(root);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, default_app_config()) << text;
        // The reader itself refuses the text; turning that into defaults is the work of
        // load_app_config.
        EXPECT_FALSE(read_app_config(text)) << text;
    }
}

TEST(AppConfigReadTest, ValidForms) {
    // Unknown keys are skipped however deeply they nest, and null is accepted for
    // last_played_version although it is refused for channel.
    auto obj = read_app_config(R"({"channel":"nightly","unknown":{"x":[1,{"y":null}]},"last_played_version":null})");
    ASSERT_TRUE(obj) << obj.error().message;
    EXPECT_EQ(obj->channel, "nightly");
    EXPECT_EQ(obj->manifest_base_url, default_manifest_base_url);
    EXPECT_FALSE(obj->last_played_version);
    EXPECT_TRUE(obj->use_steam);

    // A record may also be an array, with its fields in declaration order: URL, channel, last
    // played version, use_steam, profiles.
    auto arr = read_app_config(R"(["https://h/x","stable","1.2.3",false,[)" + kProfile + "]]");
    ASSERT_TRUE(arr) << arr.error().message;
    EXPECT_EQ(arr->channel, "stable");
    EXPECT_EQ(arr->last_played_version, "1.2.3");
    EXPECT_FALSE(arr->use_steam);
    ASSERT_EQ(arr->server_profiles.size(), 1u);
    const ServerProfile& p = arr->server_profiles[0];
    EXPECT_EQ(p.server_description, "");
    EXPECT_TRUE(p.settings.a2s_enabled);
    EXPECT_FALSE(p.settings.public_player_names);
    EXPECT_FALSE(p.game_port);

    // An array may stop early, here after 0, 1, 2 or 4 elements.
    for (const char* text : {"[]", R"(["u"])", R"(["u","c"])", R"(["u","c",null,true])"}) {
        EXPECT_TRUE(read_app_config(text)) << text;
    }
    // The largest values that still fit, 4294967295 players and port 65535. Port 0 is kept as a
    // set value and differs from a port that was not given.
    auto ports = read_app_config(
        R"({"server_profiles":[{"name":"p","version":"1","server_name":"S","max_players":4294967295,"bind":"b","query_bind":"q","game_port":0,"query_port":65535}]})");
    ASSERT_TRUE(ports) << ports.error().message;
    EXPECT_EQ(ports->server_profiles[0].game_port, 0);
    EXPECT_EQ(ports->server_profiles[0].query_port, 65535);
}

// In array form the first eight elements, up to query_bind, are required, and the last three have
// defaults. Seven elements are therefore an invalid length, eight are accepted below, and a
// twelfth counts as trailing characters.
TEST(AppConfigReadTest, ServerProfileMessages) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"version":"1"})", "missing field `name`"},
        {R"({"name":"p","version":"1","server_name":"S","bind":"b","query_bind":"q"})", "missing field `max_players`"},
        {R"(["p","1","S","",8,"b",null])", "invalid length 7, expected struct ServerProfile with 11 elements"},
        {R"(["p","1","S","",8,"b",null,"q",null,true,false,1])", "trailing characters"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"p","version":"1","server_name":"S","max_players":8,"bind":"b","query_bind":"q","query_port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"(7)", "invalid type: integer `7`, expected struct ServerProfile"},
    };
    for (const auto& c : cases) {
        // The argument is already a parsed value, so these messages carry no line and column,
        // unlike the one read from text below.
        auto r = read_server_profile_arg(nlohmann::json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    EXPECT_TRUE(read_server_profile_arg(nlohmann::json::parse(R"(["p","1","S","",8,"b",null,"q"])")));
    // Duplicates only exist in text; a parsed argument object already holds one value a key.
    EXPECT_EQ(json::parse<ServerProfile>(R"({"name":"p","name":"q"})").error().message,
              "duplicate field `name` at line 1 column 18");
}

TEST(AppConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
    const fs::path root = fresh_root("missing");
    auto c = load_app_config(root);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, default_app_config());
    EXPECT_FALSE(fs::exists(settings_path(root)));
}

TEST(AppConfigFileTest, UnreadableFileIsAnIoError) {
    const fs::path root = fresh_root("unreadable");
    // A path that cannot be read must not pass for an empty configuration, so this is an error and
    // not a fall back to defaults.
    fs::create_directories(settings_path(root));  // a folder where the file should be
    auto c = load_app_config(root);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::Io);
}

// A case with `error` set checks only the kind of error; its `url` stays null and is not compared.
TEST(AppConfigFileTest, ConfiguredBaseUrl) {
    struct Case {
        const char* name;
        const char* settings;  // null: no settings file
        const char* url;       // the parsed URL
        std::optional<ErrorKind> error;
    };
    const Case cases[] = {
        {"default", nullptr, "https://releases.quillhaven.example/tooling/releases/", {}},
        {"set", R"({"manifest_base_url":"https://h.example/r"})", "https://h.example/r/", {}},
        // Loading puts the default in place of an empty text.
        {"empty", R"({"manifest_base_url":""})", "https://releases.quillhaven.example/tooling/releases/", {}},
        {"blank", R"({"manifest_base_url":"   "})", "https://releases.quillhaven.example/tooling/releases/", {}},
        {"not_a_url", R"({"manifest_base_url":"no url at all"})", nullptr, ErrorKind::Url},
        {"unreadable", "", nullptr, ErrorKind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fresh_root(std::string("base_url_") + c.name);
        // The Io case has to be tested first: its settings text is empty but not null, so the
        // other branch would write an empty file, which loads as defaults. Here a folder takes the
        // place of the file.
        if (c.error == ErrorKind::Io) fs::create_directories(settings_path(root));
        else if (c.settings) write_settings(root, c.settings);
        auto base = configured_base_url(root);
        if (c.error) {
            ASSERT_FALSE(base);
            EXPECT_EQ(base.error().kind(), *c.error);
            continue;
        }
        ASSERT_TRUE(base) << base.error().display();
        // The result has two layers: the outer one holds the error, the inner one says whether
        // there is a URL at all.
        ASSERT_TRUE(*base);
        EXPECT_EQ((*base)->str(), c.url);
    }
}

TEST(AppConfigFileTest, DevicesFifosAndHugeFilesLoadAsDefaultsAtOnce) {
    const fs::path root = fresh_root("not_settings");
    const fs::path file = settings_path(root);
    fs::create_directories(file.parent_path());
    // The device has no end, and a FIFO without a writer would block the reader. The third text is
    // valid JSON with an unknown key whose filler alone is as long as the cap, so only its size
    // can make it load as defaults. Its channel "stable" differs from the default "qa", so a
    // successful read would show.
    const std::function<void()> make[] = {
        [&] { fs::create_symlink("/dev/zero", file); },
        [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
        [&] { write_settings(root, R"({"channel":"stable","x":")" + std::string(kSettingsFileCap, 'y') + "\"}"); },
    };
    for (std::size_t i = 0; i < std::size(make); ++i) {
        // Emptying the folder each round keeps the count of files set aside at one per case.
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        make[i]();
        // One that reads the FIFO or the device to its end never returns: CTest's time-out ends it.
        auto c = load_app_config(root);
        ASSERT_TRUE(c) << i << ": " << c.error().display();
        EXPECT_EQ(*c, default_app_config()) << i;

        // The next save keeps what stood there aside and writes a real file.
        ASSERT_TRUE(set_channel(root, "nightly")) << i;
        // symlink_status does not follow links, so a link still standing at this path would fail
        // the check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << i;
        EXPECT_EQ(load_app_config(root)->channel, "nightly") << i;
        int aside = 0;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            aside += e.path().filename().string().starts_with("settings.json.corrupt-");
        EXPECT_EQ(aside, 1) << i;
    }
}

TEST(AppConfigFileTest, NormalisesTheUrlOnLoadOnly) {
    struct Case {
        const char* url;
        std::string loaded;
    };
    const Case cases[] = {
        {"https://a.example/x", "https://a.example/x/"},
        {"  https://a.example/x/  ", "https://a.example/x/"},
        {"   ", std::string(default_manifest_base_url)},
        {"", std::string(default_manifest_base_url)},
    };
    for (const auto& c : cases) {
        const fs::path root = fresh_root("normalise");
        const std::string text = std::string(R"({"manifest_base_url":")") + c.url + "\"}";
        write_settings(root, text);
        auto loaded = load_app_config(root);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->manifest_base_url, c.loaded) << c.url;
        // Trimming, the added slash and the default exist only in the loaded record; the file
        // keeps its bytes.
        EXPECT_EQ(read_text(settings_path(root)), text);
    }
    // Trimming covers Unicode spaces too, here U+3000 and U+00A0. Blank text becomes empty and not
    // "/", which lets loading recognise it and put the default in its place.
    EXPECT_EQ(ensure_trailing_slash("\u3000https://x/y\t\n"), "https://x/y/");
    EXPECT_EQ(ensure_trailing_slash(" \u00a0 "), "");
}

TEST(AppConfigFileTest, SavedFormIsIndentedInDeclarationOrder) {
    const fs::path root = fresh_root("saved");
    AppConfig c = default_app_config();
    ASSERT_TRUE(save_app_config(root, c));
    // The whole text is compared, so key order, the two-space indent and the absence of a final
    // newline are all fixed.
    EXPECT_EQ(read_text(settings_path(root)),
              "{\n"
              "  \"manifest_base_url\": \"https://releases.quillhaven.example/tooling/releases/\",\n"
              "  \"channel\": \"qa\",\n"
              "  \"last_played_version\": null,\n"
              "  \"use_steam\": true,\n"
              "  \"server_profiles\": []\n"
              "}");

    // The profile is read from six fields but saved with all eleven: defaults are written out, and
    // an unset port becomes null.
    c.server_profiles.push_back(*read_server_profile_arg(nlohmann::json::parse(kProfile)));
    c.server_profiles[0].query_port = 27015;
    c.last_played_version = "1.2.0";
    ASSERT_TRUE(save_app_config(root, c));
    EXPECT_EQ(read_text(settings_path(root)),
              "{\n"
              "  \"manifest_base_url\": \"https://releases.quillhaven.example/tooling/releases/\",\n"
              "  \"channel\": \"qa\",\n"
              "  \"last_played_version\": \"1.2.0\",\n"
              "  \"use_steam\": true,\n"
              "  \"server_profiles\": [\n"
              "    {\n"
              "      \"name\": \"p\",\n"
              "      \"version\": \"1.0.0\",\n"
              "      \"server_name\": \"S\",\n"
              "      \"server_description\": \"\",\n"
              "      \"max_players\": 8,\n"
              "      \"bind\": \"0.0.0.0\",\n"
              "      \"game_port\": null,\n"
              "      \"query_bind\": \"0.0.0.0\",\n"
              "      \"query_port\": 27015,\n"
              "      \"a2s_enabled\": true,\n"
              "      \"public_player_names\": false\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = load_app_config(root);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
    // write_app_config gives the compact form, without the line breaks and spaces of the saved
    // file. The first 60 characters end inside the URL.
    EXPECT_EQ(write_app_config(c).substr(0, 60), R"({"manifest_base_url":"https://releases.quillhaven.example/to)");
    for (const auto& e : fs::directory_iterator(settings_path(root).parent_path())) {
        EXPECT_EQ(e.path().filename(), "settings.json");  // no temporary left behind
    }
}

// A file that does not parse is kept aside, not overwritten, by the first save.
TEST(AppConfigFileTest, CorruptFileIsMovedAsideBeforeTheFirstSave) {
    const fs::path root = fresh_root("corrupt");
    // The text breaks off inside a profile, as an interrupted write might leave it. Its channel is
    // readable by itself, yet the load below gives plain defaults.
    const std::string corrupt = R"({"channel":"stable","server_profiles":[{"name":"only half")";
    write_settings(root, corrupt);
    auto loaded = load_app_config(root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, default_app_config());
    EXPECT_EQ(read_text(settings_path(root)), corrupt);  // loading changes nothing

    auto saved = set_channel(root, "nightly");
    ASSERT_TRUE(saved);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(settings_path(root).parent_path())) {
        if (e.path().filename().string().starts_with("settings.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The copy set aside has to match byte for byte, so that the user's profiles can still be
    // recovered from it by hand.
    EXPECT_EQ(read_text(aside[0]), corrupt);
    auto now = load_app_config(root);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->channel, "nightly");

    // A valid file is simply replaced.
    ASSERT_TRUE(set_channel(root, "qa"));
    int count = 0;
    for (const auto& e : fs::directory_iterator(settings_path(root).parent_path())) {
        count += e.path().filename().string().starts_with("settings.json.corrupt-");
    }
    // Still the one file from the first save: the settings were valid by then, so the second save
    // set nothing aside.
    EXPECT_EQ(count, 1);
}

// A settings path so long that no name beside it can be looked at (ENAMETOOLONG): the save
// answers that, instead of throwing past every caller, and the corrupt file stays as it was.
TEST(AppConfigFileTest, ACorruptFileThatCannotBeMovedAsideFailsTheSaveAndStays) {
    fs::path root = fresh_root("long");
    const std::size_t path_max = 4095;  // PATH_MAX less its terminating NUL
    // The fixed part "/config/settings.json" is 21 bytes, so the root is grown to 4095 - 10 - 21 =
    // 4064 and the settings path to 4085. Only 10 bytes are left. ".corrupt-" takes 9 of them
    // before its suffix starts, so the settings file fits and the name to move it to does not.
    const std::size_t wanted = path_max - 10 - std::string("/config/settings.json").size();
    while (root.native().size() < wanted) {
        // The subtracted byte is the separator that `/=` adds. Pieces stop at 200 bytes to stay
        // below the usual 255-byte limit for one name. If just one byte is wanting, `room` is 0
        // and "/d" overshoots by one, which the 10 spare bytes absorb.
        const std::size_t room = wanted - root.native().size() - 1;
        root /= std::string(std::min<std::size_t>(room == 0 ? 1 : room, 200), 'd');
    }
    ASSERT_LE(settings_path(root).native().size(), path_max);
    const std::string corrupt = "{not json";
    write_settings(root, corrupt);
    // Proves that the long path itself can be written and read; otherwise the failure below could
    // come from the settings file instead of the name beside it.
    ASSERT_EQ(read_text(settings_path(root)), corrupt);

    auto saved = set_channel(root, "nightly");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    EXPECT_NE(saved.error().display().find("File name too long"), std::string::npos) << saved.error().display();
    EXPECT_EQ(read_text(settings_path(root)), corrupt);
}

// The record with one profile whose description makes the saved file exactly `size` bytes.
AppConfig config_of_file_size(std::size_t size) {
    AppConfig c = default_app_config();
    c.channel = "stable";
    c.server_profiles.push_back(*read_server_profile_arg(nlohmann::json::parse(kProfile)));
    // The empty description is already counted in `bare`, quotes included, and 'd' needs no
    // escape, so each one adds exactly one byte. If `bare` were 400, a size of 420 would add 20 of
    // them. `size` must not be below `bare`, or the unsigned subtraction wraps.
    const std::size_t bare = json::dump_pretty(c).size();
    c.server_profiles[0].server_description = std::string(size - bare, 'd');
    return c;
}

TEST(AppConfigFileTest, TheLargestSaveReadsBackAndALargerOneChangesNothing) {
    const fs::path root = fresh_root("cap");
    // The limit is inclusive: a file of exactly the cap is saved and also read back, so a save
    // that succeeds cannot turn into defaults at the next load.
    const AppConfig largest = config_of_file_size(kSettingsFileCap);
    ASSERT_TRUE(save_app_config(root, largest));
    EXPECT_EQ(fs::file_size(settings_path(root)), kSettingsFileCap);
    EXPECT_EQ(*load_app_config(root), largest);

    const std::string before = read_text(settings_path(root));
    struct Case {
        const char* what;
        std::function<Status()> save;
    };
    const Case cases[] = {
        {"save_app_config", [&] { return save_app_config(root, config_of_file_size(kSettingsFileCap + 1)); }},
        {"a profile one byte longer", [&] {
             // The same one byte too many, this time reached by changing the record that was
             // loaded from disk.
             auto r = update_app_config(root, [](AppConfig& c) { c.server_profiles[0].server_description += "d"; });
             // The cases share the Status type, so the updated record is dropped and only the
             // error is passed on.
             return r ? Status{} : Status(fail(std::move(r).error()));
         }},
        {"a change of another setting", [&] {
             // "nightly-builds" is 8 characters longer than "stable", so even a change that leaves
             // the profiles alone goes over the cap.
             auto r = update_app_config(root, [](AppConfig& c) { c.channel = "nightly-builds"; });
             return r ? Status{} : Status(fail(std::move(r).error()));
         }},
    };
    for (const auto& c : cases) {
        auto r = c.save();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
        EXPECT_NE(r.error().display().find(fmt::format("over its limit of {} bytes", kSettingsFileCap)), std::string::npos)
            << r.error().display();
        EXPECT_EQ(read_text(settings_path(root)), before) << c.what;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(settings_path(root).parent_path()))
            names.push_back(e.path().filename().string());
        // A refused save leaves neither a temporary nor a copy set aside, so the size is checked
        // without disturbing the valid file.
        EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << c.what;
        EXPECT_EQ(*load_app_config(root), largest) << c.what;
    }
}

// Each thread adds one profile to what it finds on disk. If loading and saving were not one step
// under update_app_config, two threads could start from the same record and the later save would
// drop the other's profile. The threads finish in no fixed order, so only the number of profiles
// is checked.
TEST(AppConfigFileTest, ConcurrentChangesAreAllKept) {
    const fs::path root = fresh_root("concurrent");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs; the
        // root outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            auto r = update_app_config(root, [&](AppConfig& c) {
                ServerProfile p = *read_server_profile_arg(nlohmann::json::parse(kProfile));
                p.settings.profile = "p" + std::to_string(i);
                c.server_profiles.push_back(p);
            });
            EXPECT_TRUE(r) << r.error().display();
        });
    }
    for (auto& t : threads) t.join();
    auto c = load_app_config(root);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_profiles.size(), 8u);
}

// Runs the settings commands as the page would call them. Each test gets a root named after
// itself, and the AppPaths placed in the application's state is what points the commands to it.
class ConfigCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_root(::testing::UnitTest::GetInstance()->current_test_info()->name());
        app = std::make_shared<testing::FakeApp>();
        app->state().manage(std::make_shared<AppPaths>(AppPaths{root}));
    }
    // Calls a command that should succeed. A rejection records a failure but still returns its
    // value, so the test goes on and its own comparisons show what came back.
    OrderedJson ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto a = testing::invoke(app, command, std::move(args));
        EXPECT_TRUE(a.handled && a.resolved) << command << ": " << a.value.dump();
        return a.value;
    }
    fs::path root;
    std::shared_ptr<testing::FakeApp> app;
};

TEST_F(ConfigCommandsTest, GetConfigAnswersDefaultsInOrderWithoutCreatingAFile) {
    EXPECT_EQ(ok("get_config").dump(),
              R"({"manifest_base_url":"https://releases.quillhaven.example/tooling/releases/","channel":"qa","last_played_version":null,"use_steam":true,"server_profiles":[]})");
    // Asking for the configuration must not write the defaults to disk.
    EXPECT_FALSE(fs::exists(settings_path(root)));
}

TEST_F(ConfigCommandsTest, SetManifestUrl) {
    EXPECT_EQ(ok("set_manifest_url", {{"url", "  https://mirror.example/rel/  "}})["manifest_base_url"],
              "https://mirror.example/rel/");
    // Text that is no URL is stored all the same, slash included; a query is what makes this
    // command refuse, as tested below.
    EXPECT_EQ(ok("set_manifest_url", {{"url", "not a url"}})["manifest_base_url"], "not a url/");
    // Blank: the answer shows it empty, the file keeps it empty, every load sees the default.
    EXPECT_EQ(ok("set_manifest_url", {{"url", "   "}})["manifest_base_url"], "");
    EXPECT_EQ(ok("get_config")["manifest_base_url"], default_manifest_base_url);
    // The file is checked as well, because get_config shows the default in both cases and could
    // not tell an empty URL from a stored default.
    EXPECT_NE(read_text(settings_path(root)).find(R"("manifest_base_url": "")"), std::string::npos);
}

TEST_F(ConfigCommandsTest, SetManifestUrlKeepsTheQueryAsGiven) {
    // The slash goes to the end of the path, in front of the query: "/rel?token=T" becomes
    // "/rel/?token=T", and a bare host gains "/". Where the path already ends in a slash, the text
    // stays as it is, with its user part, query or fragment untouched.
    const struct {
        const char* url;
        const char* stored;
    } cases[] = {
        {"https://u:p@host/?access_token=T&signature=S&page=2", "https://u:p@host/?access_token=T&signature=S&page=2"},
        {"https://host/rel?token=T", "https://host/rel/?token=T"},
        {"https://host?token=T", "https://host/?token=T"},
        {"https://host/rel/#top", "https://host/rel/#top"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("set_manifest_url", {{"url", c.url}})["manifest_base_url"], c.stored) << c.url;
        EXPECT_EQ(ok("get_config")["manifest_base_url"], c.stored) << c.url;
    }
}

TEST_F(ConfigCommandsTest, SetManifestUrlRefusesAQueryNoRequestCouldCarry) {
    // A known URL is stored first, so that the check after each refusal can show that nothing was
    // overwritten.
    ok("set_manifest_url", {{"url", "https://kept.example/rel/"}});
    const struct {
        // The first text has no scheme, so it is not absolute. In the second, everything after "#"
        // is the fragment, including "?token=T", and a fragment is not sent with a request.
        const char* url;
        const char* message;
    } cases[] = {
        {"u:p@host/rel?access_token=T", "URL parse error: the manifest URL's query cannot be sent: the URL is not absolute"},
        {"https://host/rel#frag?token=T", "URL parse error: the manifest URL's query cannot be sent: it stands in the fragment"},
    };
    for (const auto& c : cases) {
        auto a = testing::invoke(app, "set_manifest_url", {{"url", c.url}});
        ASSERT_TRUE(a.handled);
        ASSERT_FALSE(a.resolved) << c.url;
        EXPECT_EQ(a.value["kind"], "url");
        EXPECT_EQ(a.value["message"], c.message);
        EXPECT_EQ(ok("get_config")["manifest_base_url"], "https://kept.example/rel/");
    }
}

TEST_F(ConfigCommandsTest, SetChannelStoresTheTextAsSent) {
    // Unlike the URL, a channel is not trimmed, and an empty one is not replaced by the default on
    // load.
    EXPECT_EQ(ok("set_channel", {{"channel", "  stable "}})["channel"], "  stable ");
    EXPECT_EQ(ok("set_channel", {{"channel", ""}})["channel"], "");
    EXPECT_EQ(ok("get_config")["channel"], "");
}

TEST_F(ConfigCommandsTest, SetLastPlayedAndClearIt) {
    EXPECT_EQ(ok("set_last_played", {{"version", "1.2.0-rc.1"}})["last_played_version"], "1.2.0-rc.1");
    EXPECT_TRUE(ok("set_last_played", {{"version", nullptr}})["last_played_version"].is_null());
    // Sets a version again, so that the call without the key has something to clear. A null
    // version and an absent key both clear it.
    ok("set_last_played", {{"version", "1.0.0"}});
    EXPECT_TRUE(ok("set_last_played")["last_played_version"].is_null());
    // A cleared version stays in the file as null; the key is not dropped.
    EXPECT_NE(read_text(settings_path(root)).find(R"("last_played_version": null)"), std::string::npos);
}

TEST_F(ConfigCommandsTest, SetUseSteamAndInvalidFileRecovery) {
    write_settings(root, "{broken");
    auto a = ok("set_use_steam", {{"enabled", false}});
    EXPECT_EQ(a["use_steam"], false);
    // The broken file loads as defaults, so the answer holds the default channel next to the one
    // changed setting.
    EXPECT_EQ(a["channel"], "qa");
    auto file = read_app_config(read_text(settings_path(root)));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->use_steam);
}

TEST_F(ConfigCommandsTest, EventsCarryTheCommandSpan) {
    log::LogCapture capture("debug");
    ok("set_manifest_url", {{"url", "https://m.example/r"}});
    ok("set_use_steam", {{"enabled", false}});
    ok("set_channel", {{"channel", "x"}});
    const auto lines = capture.lines();
    // Three commands but two lines: set_channel logs nothing at this level.
    ASSERT_EQ(lines.size(), 2u);
    // The span shows the argument as it was sent, while the event's own field shows the stored URL
    // with its added slash. Matching only the end leaves out whatever stands before the level.
    EXPECT_TRUE(lines[0].ends_with(
        "  INFO set_manifest_url{url=https://m.example/r}: quillhaven_launcher_lib::commands::config: manifest base "
        "URL updated url=https://m.example/r/"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  INFO set_use_steam{enabled=false}: quillhaven_launcher_lib::commands::config: "
                                   "use_steam toggled use_steam=false"))
        << lines[1];
}

TEST_F(ConfigCommandsTest, UnreadableSettingsFailEveryCommandWithIo) {
    // A folder at the settings path makes every load fail. The setters load before they save, so
    // they have to pass the error on and not start again from defaults.
    fs::create_directories(settings_path(root));
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"get_config", nlohmann::json::object()},
        {"set_manifest_url", {{"url", "https://x/"}}},
        {"set_channel", {{"channel", "qa"}}},
        {"set_last_played", {{"version", "1"}}},
        {"set_use_steam", {{"enabled", true}}},
    };
    for (const auto& [cmd, args] : calls) {
        auto a = testing::invoke(app, cmd, args);
        ASSERT_TRUE(a.handled);
        EXPECT_FALSE(a.resolved) << cmd;
        EXPECT_EQ(a.value["kind"], "io") << cmd;
        EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("I/O error: ")) << a.value.dump();
    }
}

}  // namespace
}  // namespace qh
