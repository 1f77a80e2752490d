/*
 * Checks how server announcements, small JSON files in a folder, become records in a map keyed by
 * server id. The parse cases derive their texts from one sample object and compare the result with
 * one expected record. The file cases hand single paths or events to the loader and the event
 * handler, while the folder cases start the watcher on a temporary folder and then change that
 * folder. Results are read through snapshots of the records and through captured log lines. A
 * capture has to be open before the call whose lines it counts, and changes the watcher picks up
 * by itself are waited for by polling.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <ostream>
#include <set>
#include <string>

#include "game_client/game_client_fixture.hpp"
#include "log/log_capture.hpp"
#include "platform/process.hpp"
#include "servers/discovery.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using platform::FsEventKind;
using platform::RenameSide;
using qh::testing::eventually;
using qh::testing::write_file;

// The base text that the other cases alter by replacing a piece of it. Its values are picked so
// that each piece is found in the right place: "16," first occurs at max_players, because the 16
// in started_at is followed by a T.
constexpr const char* kObject =
    R"({"schema_version":1,"server_id":"S1","name":"Harbor","bind":"0.0.0.0","game_port":42069,)"
    R"("query_port":42070,"pid":4242,"started_at":"2026-12-16T10:00:00+00:00","build_version":"1.0.0",)"
    R"("max_players":16,"a2s_enabled":true})";

// The values stand in the order of the record's fields, which is also the order of the array form
// below, so a field moved in one place has to move in the others.
DiscoveryRecord expected_record() {
    return {1, "S1", "Harbor", "0.0.0.0", 42069, 42070, 4242, "2026-12-16T10:00:00+00:00", "1.0.0", 16, true};
}

struct ParseCase {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: parses to expected_record()
    // GoogleTest finds this by argument lookup and prints the case's name in its messages instead
    // of the bytes of the struct.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class DiscoveryParse : public ::testing::TestWithParam<ParseCase> {};

// A refusal is matched by a part of its message only, so the wording around that part may change.
// An accepted text has to give the very same record whether it came as an object or as an array.
TEST_P(DiscoveryParse, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto r = json::parse<DiscoveryRecord>(c.text);
    if (!c.error_part) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, expected_record());
    } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
}

// Changes the first occurrence only, on a copy. `from` must occur in the text: otherwise find
// gives npos and std::string::replace throws std::out_of_range, so an edit of the sample that
// removes a searched piece shows up at once.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The array form goes by position and needs exactly eleven elements: ten fail on the count, a
// twelfth as trailing data. The object form goes by key: an unknown key is passed over with all
// its nested value, while a missing or repeated pid is refused. Numbers are checked against their
// field, so 70000 and -1 fail as ports and 16.5 as a player count. Case names become test names,
// so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryParse,
    ::testing::Values(
        ParseCase{"object", kObject, nullptr},
        ParseCase{"array_of_eleven",
                  R"([1,"S1","Harbor","0.0.0.0",42069,42070,4242,"2026-12-16T10:00:00+00:00","1.0.0",16,true])", nullptr},
        ParseCase{"unknown_key", replace(kObject, "{", R"({"extra":{"deep":[1,2]},)"), nullptr},
        ParseCase{"surrounding_white_space", std::string(" \n\t") + kObject + "\r\n", nullptr},
        ParseCase{"array_of_ten", R"([1,"S1","Harbor","0.0.0.0",42069,42070,4242,"x","1.0.0",16])",
                  "struct DiscoveryRecord with 11 elements"},
        ParseCase{"array_of_twelve",
                  R"([1,"S1","Harbor","0.0.0.0",42069,42070,4242,"x","1.0.0",16,true,0])", "trailing"},
        ParseCase{"missing_pid", replace(kObject, R"("pid":4242,)", ""), "missing field `pid`"},
        ParseCase{"pid_twice", replace(kObject, R"("pid":4242,)", R"("pid":4242,"pid":1,)"), "duplicate field `pid`"},
        ParseCase{"null_pid", replace(kObject, R"("pid":4242)", R"("pid":null)"), "invalid type: null"},
        ParseCase{"port_out_of_range", replace(kObject, "42070", "70000"), "70000"},
        ParseCase{"negative_port", replace(kObject, "42070", "-1"), "-1"},
        ParseCase{"fraction", replace(kObject, "16,", "16.5,"), "16.5"},
        ParseCase{"byte_order_mark", std::string("\xEF\xBB\xBF") + kObject, "line 1 column 1"},
        ParseCase{"not_a_record", "42", "struct DiscoveryRecord"},
        ParseCase{"empty", "", "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryFiles, ExtensionMustBeExactlyJson) {
    const std::pair<const char*, bool> cases[] = {
        {"a.json", true}, {"a.b.json", true}, {"a.JSON", false}, {".json", false},
        {"a.json.tmp", false}, {"a.txt", false}, {"json", false}, {"a.", false},
    };
    // The directory in front matters for ".json": as a whole file name with a leading dot it has a
    // stem and no extension in std::filesystem, so it is refused, while "a.b.json" counts by its
    // last dot.
    for (const auto& [name, want] : cases) EXPECT_EQ(has_json_extension(fs::path("/d") / name), want) << name;
}

TEST(DiscoveryFiles, EventKindsMapToActions) {
    using A = DiscoveryAction;
    // The rename side decides only for ModifyName: To means a file arrived under this name, From
    // that it left. Both, Any and Other do not load or remove anything. Each other kind is listed
    // with side Any.
    const std::tuple<FsEventKind, RenameSide, A> cases[] = {
        {FsEventKind::Create, RenameSide::Any, A::Load},
        {FsEventKind::ModifyAny, RenameSide::Any, A::Load},
        {FsEventKind::ModifyData, RenameSide::Any, A::Load},
        {FsEventKind::ModifyOther, RenameSide::Any, A::Load},
        {FsEventKind::ModifyName, RenameSide::To, A::Load},
        {FsEventKind::ModifyName, RenameSide::From, A::Remove},
        {FsEventKind::Remove, RenameSide::Any, A::Remove},
        {FsEventKind::ModifyMetadata, RenameSide::Any, A::Ignore},
        {FsEventKind::ModifyName, RenameSide::Both, A::Ignore},
        {FsEventKind::ModifyName, RenameSide::Any, A::Ignore},
        {FsEventKind::ModifyName, RenameSide::Other, A::Ignore},
        {FsEventKind::Access, RenameSide::Any, A::Ignore},
        {FsEventKind::Any, RenameSide::Any, A::Ignore},
        {FsEventKind::Other, RenameSide::Any, A::Ignore},
    };
    for (const auto& [kind, side, want] : cases) {
        // The enums are printed as numbers on failure, kind first and then side, to find the row.
        EXPECT_EQ(discovery_action(kind, side), want) << static_cast<int>(kind) << "/" << static_cast<int>(side);
    }
}

TEST(DiscoveryFiles, RemovalGoesByStemAndErrorsOnlyLog) {
    DiscoveryRecords records;
    records.by_id["S1"] = expected_record();
    // The record stored here still carries server_id S1, only its key is S2, and the removal of
    // S2.json below has to find it by that key.
    records.by_id["S2"] = expected_record();
    log::LogCapture capture;
    // The stem "old-name" is no key in the map, so this removal changes nothing. The paths under
    // /d need not exist, since a removal is handled by name alone.
    handle_discovery_event(records, platform::FsEvent{FsEventKind::Remove, RenameSide::Any, {"/d/old-name.json"}});
    // The watcher's own errors come through the same handler as the unexpected side of the event.
    // They are logged and must not cost any records, hence still two entries.
    handle_discovery_event(records, std::unexpected(std::string("queue overflowed")));
    EXPECT_EQ(records.by_id.size(), 2u);
    EXPECT_TRUE(capture.count("discovery watcher error: queue overflowed") > 0);
    // Any extension: a rename away of S1.tmp drops S1.
    handle_discovery_event(records, platform::FsEvent{FsEventKind::ModifyName, RenameSide::From, {"/d/S1.tmp"}});
    handle_discovery_event(records, platform::FsEvent{FsEventKind::Remove, RenameSide::Any, {"/d/S2.json"}});
    EXPECT_TRUE(records.by_id.empty());
}

// Gives each test a data folder of its own that exists and is empty when the test body begins.
class DiscoveryFolder : public ::testing::Test {
protected:
    qh::testing::TempDir tmp;
    // Built from tmp, so it must be declared after it: members are initialised in the order of
    // their declaration.
    fs::path dir = tmp / "Quillhaven/servers";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(DiscoveryFolder, LoadKeepsTheLastGoodRecordAndSkipsWhatCannotBeRead) {
    DiscoveryRecords records;
    write_file(dir / "S1.json", kObject);
    load_discovery_file(dir / "S1.json", records);
    ASSERT_EQ(records.by_id.count("S1"), 1u);

    log::LogCapture capture;
    write_file(dir / "S1.json", "{\"schema_version\":1,");  // caught half-written
    // A file caught in the middle of a write must not take a known server away: the parse fails,
    // the failure is logged, and the record from the first load stays.
    load_discovery_file(dir / "S1.json", records);
    EXPECT_EQ(records.by_id.at("S1"), expected_record());
    EXPECT_TRUE(capture.count("discovery file " + (dir / "S1.json").string() + " parse error: ") > 0);

    // Outside files that must neither block nor be read: a FIFO, a link to a device, a huge
    // file, a folder, invalid UTF-8. None of them is taken for a parse failure or changes the map.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // Spaces after the object are valid JSON, so only the size, the sample plus 1048577 spaces,
    // can be the reason to turn this file away.
    write_file(dir / "huge.json", std::string(kObject) + std::string((1 << 20) + 1, ' '));
    fs::create_directory(dir / "folder.json");
    // The byte E9 directly before the closing quote starts a UTF-8 sequence that never continues,
    // so the text is not valid UTF-8.
    write_file(dir / "latin1.json", replace(kObject, "Harbor", "Hafen \xE9"));
    // Counted after the half-written file has logged its parse error, so the comparison below sees
    // only what the six odd files add, which must be nothing. The last of them, gone.json, was
    // never created.
    const std::size_t warnings = capture.count("parse error");
    for (const char* name : {"fifo.json", "zero.json", "huge.json", "folder.json", "latin1.json", "gone.json"}) {
        load_discovery_file(dir / name, records);
    }
    EXPECT_EQ(capture.count("parse error"), warnings);
    EXPECT_EQ(records.by_id.size(), 1u);
}

TEST_F(DiscoveryFolder, StartScansThenFollowsChanges) {
    write_file(dir / "S1.json", kObject);
    write_file(dir / "S9.JSON", replace(kObject, "\"S1\"", "\"S9\""));  // capitals: not a discovery file
    ASSERT_EQ(::mkfifo((dir / "x.json").c_str(), 0600), 0);            // must not hang the scan
    write_file(dir / "sub/S3.json", replace(kObject, "\"S1\"", "\"S3\""));

    log::LogCapture capture;
    DiscoveryMap map = start_discovery_watcher(dir);
    ASSERT_TRUE(map.change_watcher);
    EXPECT_TRUE(capture.count("discovery watcher attached to " + dir.string()) > 0);
    // Takes a new snapshot at each call, so the same lambda can be polled until the map has caught
    // up.
    auto ids = [&] {
        std::set<std::string> out;
        for (const auto& r : snapshot_discovery_records(*map.records)) out.insert(r.server_id);
        return out;
    };
    // Checked without waiting: the first scan is complete when the start returns. S3 lies in a
    // subfolder and S9 has the wrong extension, so neither may appear.
    EXPECT_EQ(ids(), std::set<std::string>{"S1"});

    // Written whole through a rename, as servers do.
    write_file(dir / ".S2.json.tmp", replace(kObject, "\"S1\"", "\"S2\""));
    // The temporary name ends in .tmp and is no discovery file, so the record can only come from
    // the rename, which shows the finished content under its final name.
    fs::rename(dir / ".S2.json.tmp", dir / "S2.json");
    EXPECT_TRUE(eventually([&] { return ids() == std::set<std::string>{"S1", "S2"}; }));
    write_file(dir / "sub/S4.json", replace(kObject, "\"S1\"", "\"S4\""));
    // S4 was written in the subfolder before this removal. Were subfolders followed, S4 would join
    // the set and the wait for exactly S2 would fail.
    fs::remove(dir / "S1.json");
    EXPECT_TRUE(eventually([&] { return ids() == std::set<std::string>{"S2"}; }));
    // The target lies outside the watched folder, so the file leaves it without being deleted, and
    // that has to drop the record too.
    fs::rename(dir / "S2.json", tmp / "elsewhere.json");
    EXPECT_TRUE(eventually([&] { return ids().empty(); }));
}

TEST_F(DiscoveryFolder, AFileInThePlaceOfTheFolderDisablesDiscovery) {
    // fs::remove takes away a directory only if it is empty, which holds here because the fixture
    // has just made it. The plain file then takes over its path.
    fs::remove(dir);
    write_file(dir, "not a folder");
    log::LogCapture capture;
    DiscoveryMap map = start_discovery_watcher(dir);
    EXPECT_FALSE(map.change_watcher);
    // The records pointer is followed even though discovery is disabled, so the start has to hand
    // back an empty map and never a null one.
    EXPECT_TRUE(snapshot_discovery_records(*map.records).empty());
    EXPECT_TRUE(capture.count("discovery dir " + dir.string() + " not creatable: ") > 0);
    EXPECT_TRUE(capture.count("— discovery disabled") > 0);
}

// Only the user's own files (or root's) are believed, each read as itself: anything else is
// named once, however often a scan or an event meets it again, until it goes.
TEST_F(DiscoveryFolder, FilesOfOthersLinksAndNonFilesAreSkippedWithOneWarning) {
    // A complete, valid record outside the folder. If the link to it were followed, S3 would turn
    // up among the ids, so its absence shows that the link itself was refused.
    write_file(tmp / "outside.json", replace(kObject, "\"S1\"", "\"S3\""));
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    const Case cases[] = {
        {"other.json",
         [](const fs::path& p) {
             write_file(p, replace(kObject, "\"S1\"", "\"S2\""));
             // Giving a file to another user takes root's rights, so the test has to run with
             // them.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user (uid 65534)"},
        {"link.json", [&](const fs::path& p) { fs::create_symlink(tmp / "outside.json", p); }, "it is a link"},
        {"fifo.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"folder.json", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
    };
    // All files are in place before the start, so the first scan is what meets them and logs the
    // first warning for each.
    for (const Case& c : cases) c.make(dir / c.file);
    write_file(dir / "S1.json", kObject);

    log::LogCapture capture;
    DiscoveryMap map = start_discovery_watcher(dir);
    ASSERT_TRUE(map.change_watcher);
    // The second meeting goes straight through the loader with the same records, whose set of
    // warned paths has to keep the count of each line at one.
    for (const Case& c : cases) load_discovery_file(dir / c.file, *map.records);  // met again
    std::set<std::string> ids;
    for (const auto& r : snapshot_discovery_records(*map.records)) ids.insert(r.server_id);
    EXPECT_EQ(ids, std::set<std::string>{"S1"});
    for (const Case& c : cases) {
        const std::string line = "discovery file " + (dir / c.file).string() + " skipped: " + c.why;
        EXPECT_EQ(capture.count(line), 1u) << line;
    }
    // Gone and back, it is another file and is named again.
    fs::remove(dir / "link.json");
    // The entry for this path has to go before the link is made again. With the old entry still
    // there, the new link would count as already named and the second warning would not come.
    ASSERT_TRUE(eventually([&] { return map.records->warned.count((dir / "link.json").string()) == 0; }));
    fs::create_symlink(tmp / "outside.json", dir / "link.json");
    const std::string again = "discovery file " + (dir / "link.json").string() + " skipped: it is a link";
    EXPECT_TRUE(eventually([&] { return capture.count(again) == 2u; }));
    EXPECT_EQ(snapshot_discovery_records(*map.records).size(), 1u);
}

// A folder that others can write, or that another user owns, is not read at all: anyone could
// add rows to it, name hosts for the launcher to ask and hold ports. A missing one is made 0700.
TEST_F(DiscoveryFolder, AFolderOthersCanWriteIsNotRead) {
    struct Case {
        const char* name;
        fs::perms mode;
        // 0 stands for the user running the test, not for uid 0: the chown below replaces it with
        // getuid().
        std::uint32_t owner;
        const char* why;  // nullptr: read
    };
    const Case cases[] = {
        {"world_writable", fs::perms::all, 0, "others can write to it (mode 0777)"},
        {"group_writable", static_cast<fs::perms>(0775), 0, "others can write to it (mode 0775)"},
        {"sticky_like_tmp", static_cast<fs::perms>(01777), 0, "others can write to it (mode 1777)"},
        {"another_users", static_cast<fs::perms>(0755), 65534, "it belongs to another user (uid 65534)"},
        {"own_and_private", static_cast<fs::perms>(0755), 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = tmp / c.name / "servers";
        fs::create_directories(folder);
        write_file(folder / "S1.json", kObject);
        fs::permissions(folder, c.mode);
        // A group of -1 leaves the group as it is, so only the owner changes, and the mode set
        // above stays the one under test.
        ASSERT_EQ(::chown(folder.c_str(), c.owner == 0 ? ::getuid() : c.owner, static_cast<gid_t>(-1)), 0);
        log::LogCapture capture;
        DiscoveryMap map = start_discovery_watcher(folder);
        if (!c.why) {
            EXPECT_TRUE(map.change_watcher);
            EXPECT_EQ(snapshot_discovery_records(*map.records).size(), 1u);
            EXPECT_EQ(capture.count("not read"), 0u);
            continue;
        }
        EXPECT_FALSE(map.change_watcher);
        EXPECT_TRUE(snapshot_discovery_records(*map.records).empty());
        const std::string line = "discovery dir " + folder.string() + " not read: " + c.why;
        EXPECT_EQ(capture.count(line), 1u) << line;
        // The log also names the command that would make the folder private, once for each refused
        // folder.
        EXPECT_EQ(capture.count("chmod 700 " + folder.string()), 1u);
    }
    // Neither this folder nor its parent exists yet, so the start has to create both. Its mode is
    // compared exactly, so a bit for group or others would fail the check.
    const fs::path fresh = tmp / "fresh/servers";
    DiscoveryMap made = start_discovery_watcher(fresh);
    EXPECT_TRUE(made.change_watcher);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
}

// An announcement is believed only from a process that ran when the file was last written: a
// later process under the same pid (after a reboot or a wrap) did not write it.
TEST_F(DiscoveryFolder, TheWriterIsTheAnnouncedProcessOnlyIfItStartedBeforeTheWrite) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto me = platform::process_identity(self).value();
    const std::int64_t started = platform::process_start_unix_ns(me).value();
    platform::SpawnOptions o;
    o.program = "/bin/true";
    auto ended = platform::spawn_process(o);
    ASSERT_TRUE(ended);
    const auto ended_pid = static_cast<std::uint32_t>(ended->pid());
    // Waiting reaps the child. Before that its pid would still name a process, though an ended
    // one, and the check for an ended writer below would not test what it says.
    ASSERT_TRUE(ended->wait());
    // One hour in nanoseconds, 3600 seconds times 10^9, the unit of the start time it is added to.
    constexpr std::int64_t kHour = 3600'000'000'000;
    EXPECT_EQ(announcement_writer(self, started + kHour), me);
    // Same pid, but the write lies an hour before the process started, so the process cannot be
    // the writer. An ended pid and pid 0 have no writer even with a later write time.
    EXPECT_EQ(announcement_writer(self, started - kHour), std::nullopt);
    EXPECT_EQ(announcement_writer(ended_pid, started + kHour), std::nullopt);
    EXPECT_EQ(announcement_writer(0, started + kHour), std::nullopt);

    // As a file: written now, then the same file as if written an hour before this process.
    DiscoveryRecords records;
    write_file(dir / "S1.json", replace(kObject, "4242", std::to_string(self)));
    load_discovery_file(dir / "S1.json", records);
    EXPECT_EQ(records.by_id.at("S1").writer, me);
    EXPECT_EQ(snapshot_live_announcements(records).size(), 1u);
    // Moves the write time back by 24 * 365 hours, that is 365 days, so that it lies before the
    // start of this process while content and pid stay the same.
    fs::last_write_time(dir / "S1.json", fs::last_write_time(dir / "S1.json") - std::chrono::hours(24 * 365));
    load_discovery_file(dir / "S1.json", records);
    // The record itself stays in the map. It only loses its writer, and with it its place among
    // the live announcements.
    EXPECT_EQ(records.by_id.at("S1").writer, std::nullopt);
    EXPECT_TRUE(snapshot_live_announcements(records).empty());
}

TEST(DiscoveryDir, FollowsTheUsersDataFolderOnEveryCall) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may change or free what getenv pointed to. Afterwards
    // `saved` serves only to tell whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(discovery_dir().value(), fs::path("/srv/data/Quillhaven/servers"));
    ::setenv("XDG_DATA_HOME", "/other", 1);
    EXPECT_EQ(discovery_dir().value(), fs::path("/other/Quillhaven/servers"));
    // Relative: never taken, so the working folder cannot become the discovery folder.
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_FALSE(discovery_dir());
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was not set before is unset again, which is not the same as setting it to an
    // empty text.
    if (saved) ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qh
