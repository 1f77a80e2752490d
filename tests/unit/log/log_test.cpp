/*
 * Exercises logging from a single formatted line up to a whole process. An event carries a time,
 * level, target, message, fields and the current span; a filter decides whether it passes,
 * format_line turns it into text, and the text goes to a console and, always uncoloured, to a
 * file. Where dates matter, the tests hand the file writer a clock they can set, so a change of
 * day needs no waiting. The queue tests hold the background writer still to get exact counts. The
 * start_logging tests run in forked children, since a start affects the whole process and depends
 * on environment variables.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log/log_capture.hpp"
#include "log/logger.hpp"
#include "data/paths.hpp"
#include "support/test_dir.hpp"

namespace qh::log {
namespace {

using ::qh::testing::TempDir;
using ::qh::testing::read_file;
using ::qh::testing::entries;

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;




// 2025-06-01 at hh:mm:ss.micros UTC.
TimePoint june_first(int h, int m, int s, int micros = 0) {
    // The sum is made on UTC system time, so the machine's time zone has no influence. For
    // example, (8, 20, 2, 417) is 08:20:02.000417.
    return sys_days{year{2025} / June / 1} + hours{h} + minutes{m} + seconds{s} + microseconds{micros};
}

// A clock that a test moves by hand. The count sits behind a shared pointer, so a set() made after
// the clock was handed to a writer still changes the time that writer sees.
struct FakeClock {
    std::shared_ptr<std::atomic<TimePoint::rep>> now = std::make_shared<std::atomic<TimePoint::rep>>(0);
    void set(TimePoint t) { now->store(t.time_since_epoch().count()); }
    Clock clock() const {
        // Copies the pointer and does not capture this, so the returned function stays valid even
        // after the FakeClock is gone.
        return [now = now] { return TimePoint(TimePoint::duration(now->load())); };
    }
};

// Collects lines for the queue tests. The background writer adds lines while the test thread may
// read them, so both sides take the mutex.
class MemorySink : public LineSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        // Stores a copy, because the view is valid only as long as the caller's buffer.
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can go through it while more lines
        // arrive.
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(LogFormatTest, Lines) {
    // A span points to its parent, and the line prints the outermost first: inner gives
    // install_version{version="1.2.0"}:download. A span without fields prints no braces.
    auto outer = std::make_shared<const SpanNode>(SpanNode{"install_version", {str("version", "1.2.0")}, nullptr});
    const SpanNode inner{"download", {}, outer};
    const SpanNode uninstall{"uninstall_launcher", {boolean("remove_data", true)}, nullptr};
    // str values are printed in quotes and display values without them, as the version and the
    // root show in the expected line.
    const std::vector<Field> start_fields = {str("version", "0.7.0"),
                                             display("root", fs::path("/home/tester/.local/share/x"))};
    const std::vector<Field> none;
    // The text holds quotes, a line break and a backslash, and each is escaped inside the quoted
    // value.
    const std::vector<Field> mixed = {num("bytes", 1048576), num("ratio", 0.5), num("pid", -3),
                                      str("text", "a \"b\"\n\\c")};
    struct Case {
        EventView event;
        bool show_target;
        std::string line;
    };
    // Levels are padded on the left to five characters, so INFO and WARN get an extra space and
    // the text after them lines up. The 1969 time is half a second before the epoch: it must split
    // as -1 s plus 500000 us, because rounding towards zero would print the wrong second.
    const Case cases[] = {
        {{june_first(8, 15, 30, 123456), Level::Info, "quillhaven_launcher_lib", "launcher starting", start_fields,
          nullptr},
         true,
         "2025-06-01T08:15:30.123456Z  INFO quillhaven_launcher_lib: launcher starting version=\"0.7.0\" "
         "root=/home/tester/.local/share/x\n"},
        {{june_first(8, 20, 2, 417), Level::Info, "quillhaven_launcher_lib::commands::launch",
          "uninstaller spawned; launcher will exit", none, &uninstall},
         true,
         "2025-06-01T08:20:02.000417Z  INFO uninstall_launcher{remove_data=true}: "
         "quillhaven_launcher_lib::commands::launch: uninstaller spawned; launcher will exit\n"},
        {{june_first(0, 0, 0), Level::Warn, "t", "nested", none, &inner},
         true,
         "2025-06-01T00:00:00.000000Z  WARN install_version{version=\"1.2.0\"}:download: t: nested\n"},
        {{june_first(23, 59, 59, 999999), Level::Error, "t", "m", mixed, nullptr},
         true,
         "2025-06-01T23:59:59.999999Z ERROR t: m bytes=1048576 ratio=0.5 pid=-3 text=\"a \\\"b\\\"\\n\\\\c\"\n"},
        {{june_first(1, 2, 3), Level::Debug, "t", "d", none, nullptr}, true, "2025-06-01T01:02:03.000000Z DEBUG t: d\n"},
        {{june_first(1, 2, 3), Level::Trace, "t", "d", none, nullptr}, true, "2025-06-01T01:02:03.000000Z TRACE t: d\n"},
        // The console leaves out the target and its colon.
        {{june_first(8, 15, 30, 123456), Level::Info, "quillhaven_launcher_lib", "launcher starting", start_fields,
          nullptr},
         false,
         "2025-06-01T08:15:30.123456Z  INFO launcher starting version=\"0.7.0\" root=/home/tester/.local/share/x\n"},
        {{june_first(8, 20, 2, 417), Level::Info, "t", "bye", none, &uninstall},
         false,
         "2025-06-01T08:20:02.000417Z  INFO uninstall_launcher{remove_data=true}: bye\n"},
        {{sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500000us, Level::Info, "t", "old", none, nullptr},
         true,
         "1969-12-31T23:59:59.500000Z  INFO t: old\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.event, c.show_target, false), c.line);
}

TEST(LogFormatTest, ControlCharactersNeverBreakTheLine) {
    using namespace std::chrono;
    const auto t = sys_days{year{2025} / June / 1} + 8h;
    const std::vector<Field> fields = {log::display("path", std::string_view("a\nb\r\x1b[31mc")),
                                       log::str("name", "x\ny")};
    // The message holds a real line break followed by text shaped like a log line, which must stay
    // on the line it came in on. U+0085 and U+2028 count as line breaks for some readers and are
    // escaped too. The final backslash and n are two ordinary characters and pass through
    // unchanged.
    const std::string forged = "skipping zip entry with unsafe name: x\n2025-06-01T08:00:00.000000Z ERROR forged\xC2\x85"
                               "\xE2\x80\xA8\t\x7f\x01\\n";
    for (bool colour : {false, true}) {
        const std::string line = format_line({t, Level::Warn, "t", forged, fields, nullptr}, true, colour);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        // A coloured line has escape bytes of its own, so the exact text is compared just for the
        // plain form. The line break checks above hold for both.
        if (!colour) {
            EXPECT_EQ(line,
                      "2025-06-01T08:00:00.000000Z  WARN t: skipping zip entry with unsafe name: x\\n2025-06-01T08:00:00."
                      "000000Z ERROR forged\\u{85}\\u{2028}\\t\\u{7f}\\u{1}\\n path=a\\nb\\r\\u{1b}[31mc "
                      "name=\"x\\ny\"\n");
        }
    }
}

TEST(LogFormatTest, ConsoleColours) {
    const SpanNode span{"get_config", {num("n", 1)}, nullptr};
    const std::vector<Field> fields = {str("k", "v")};
    const EventView event{june_first(8, 0, 0), Level::Warn, "quillhaven_launcher_lib", "careful", fields, &span};
    EXPECT_EQ(format_line(event, false, true),
              "\x1b[2m2025-06-01T08:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[1mget_config\x1b[0m\x1b[1m{\x1b[0m\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
              "careful \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
    // WARN is covered by the exact line above. The padding belongs to the painted text, so INFO is
    // looked up with its leading space.
    const std::pair<Level, std::string> colours[] = {{Level::Trace, "\x1b[35mTRACE"},
                                                     {Level::Debug, "\x1b[34mDEBUG"},
                                                     {Level::Info, "\x1b[32m INFO"},
                                                     {Level::Error, "\x1b[31mERROR"}};
    for (const auto& [level, painted] : colours) {
        const EventView e{june_first(8, 0, 0), level, "t", "m", {}, nullptr};
        EXPECT_NE(format_line(e, false, true).find(painted), std::string::npos) << painted;
    }
}

TEST(LogFilterTest, Table) {
    constexpr auto own = "quillhaven_launcher_lib";
    constexpr auto own_mod = "quillhaven_launcher_lib::install::sweep";
    constexpr auto other = "hyper::client";
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool passes;
    };
    // The digits 0 to 5 stand for off, error, warn, info, debug and trace. One directive decides
    // for a target: the longest matching one, and the later among equals. So "error,debug" lets a
    // Debug event from hyper::client through, while "debug,error" refuses it.
    const Case cases[] = {
        {"info,quillhaven_launcher_lib=debug", Level::Debug, own, true},
        {"info,quillhaven_launcher_lib=debug", Level::Debug, own_mod, true},
        {"info,quillhaven_launcher_lib=debug", Level::Trace, own_mod, false},
        {"info,quillhaven_launcher_lib=debug", Level::Debug, other, false},
        {"info,quillhaven_launcher_lib=debug", Level::Info, other, true},
        {"warn", Level::Info, own, false},
        {"warn", Level::Warn, own_mod, true},
        {"warn", Level::Error, other, true},
        {"WaRn", Level::Warn, other, true},
        {"", Level::Error, own, false},
        {",,", Level::Error, own, false},
        {"off", Level::Error, own, false},
        {"0", Level::Error, own, false},
        {"1", Level::Error, own, true},
        {"1", Level::Warn, own, false},
        {"2", Level::Warn, own, true},
        {"3", Level::Info, own, true},
        {"4", Level::Debug, own, true},
        {"5", Level::Trace, own, true},
        // No directive matches: nothing passes.
        {"hyper=trace", Level::Error, own, false},
        // A longer target beats a shorter one, whatever the order.
        {"quillhaven_launcher_lib::install=error,quillhaven_launcher_lib=trace", Level::Warn, own_mod, false},
        {"quillhaven_launcher_lib=trace,quillhaven_launcher_lib::install=error", Level::Warn, own_mod, false},
        {"quillhaven_launcher_lib=trace,quillhaven_launcher_lib::install=error", Level::Warn, own, true},
        // A named target beats a bare level even when the bare one is more permissive.
        {"trace,quillhaven_launcher_lib=off", Level::Error, own, false},
        // Target text matches as a prefix.
        {"quill=debug", Level::Debug, own_mod, true},
        // The later of two equal directives decides.
        {"error,debug", Level::Debug, other, true},
        {"debug,error", Level::Debug, other, false},
        {" warn , hyper=debug ", Level::Debug, other, true},
    };
    for (const auto& c : cases) {
        const auto f = Filter::parse(c.filter);
        // Empty text and ",," still parse, to a filter that passes nothing. That differs from
        // invalid text, which gives no filter at all.
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
    }
}

TEST(LogFilterTest, InvalidDirectivesFallBackToTheBuiltIn) {
    // One bad directive rejects the whole text. The first entry has a valid "info" before the
    // misspelt level, yet parse returns nothing.
    const char* invalid[] = {"info,quillhaven_launcher_lib=debgu", "verbose", "6", "=debug", "hyper=", "a=b=c",
                             "hyper[span]=debug", "hyper{x}=info", "info,bad target=info", "-1"};
    for (const char* text : invalid) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
        // The fallback passes debug for the launcher's own targets and info for others, so three
        // probes tell it apart from a filter built out of the valid parts.
        const Filter f = Filter::from_env(text);
        EXPECT_TRUE(f.enabled(Level::Debug, "quillhaven_launcher_lib::lock")) << text;
        EXPECT_FALSE(f.enabled(Level::Debug, "hyper")) << text;
        EXPECT_TRUE(f.enabled(Level::Info, "hyper")) << text;
    }
    const Filter unset = Filter::from_env(nullptr);
    EXPECT_TRUE(unset.enabled(Level::Debug, "quillhaven_launcher_lib"));
    EXPECT_FALSE(unset.enabled(Level::Debug, "hyper"));
    // The text ends in a byte that is not valid UTF-8. Had it been taken as "warn", this Info
    // event would be refused, so its passing shows the fallback.
    const Filter not_text = Filter::from_env("warn\xff");
    EXPECT_TRUE(not_text.enabled(Level::Info, "hyper"));
    // Set and empty: nothing at all.
    EXPECT_FALSE(Filter::from_env("").enabled(Level::Error, "quillhaven_launcher_lib"));
}

TEST(LogConsoleTest, NoColorOnlyWhenNonEmpty) {
    EXPECT_TRUE(console_colour_from_env(nullptr));
    EXPECT_TRUE(console_colour_from_env(""));
    EXPECT_FALSE(console_colour_from_env("1"));

    for (bool colour : {true, false}) {
        std::vector<std::string> console, file;
        // The callbacks write into the two local vectors by reference, so the vectors are declared
        // before the logger and outlive it.
        LoggerOptions o;
        o.console_colour = colour;
        o.console = [&](std::string_view l) { console.emplace_back(l); };
        o.file = [&](std::string l) { file.push_back(std::move(l)); };
        const Logger logger(std::move(o));
        logger.emit(Level::Info, "quillhaven_launcher_lib", "hello", {str("a", "b")}, nullptr);
        ASSERT_EQ(console.size(), 1u);
        ASSERT_EQ(file.size(), 1u);
        // The colour option reaches the console alone; the file text stays plain in both rounds.
        // The target is the other way round, present in the file and left out on the console.
        EXPECT_EQ(console[0].find('\x1b') != std::string::npos, colour);
        EXPECT_EQ(file[0].find('\x1b'), std::string::npos);
        EXPECT_NE(file[0].find(" quillhaven_launcher_lib: hello a=\"b\"\n"), std::string::npos);
        EXPECT_EQ(console[0].find("quillhaven_launcher_lib"), std::string::npos);
    }
}

TEST(LogLoggerTest, FilterDecidesForBothOutputs) {
    std::vector<std::string> console, file;
    LoggerOptions o;
    o.console = [&](std::string_view l) { console.emplace_back(l); };
    o.file = [&](std::string l) { file.push_back(std::move(l)); };
    // No filter is set here, so the logger's default applies: own debug and foreign info pass,
    // foreign debug does not. A refused event reaches neither output, which leaves two lines in
    // each.
    const Logger logger(std::move(o));
    logger.emit(Level::Debug, "quillhaven_launcher_lib::install::sweep", "own debug", {}, nullptr);
    logger.emit(Level::Debug, "hyper::client", "platform debug", {}, nullptr);
    logger.emit(Level::Info, "hyper::client", "platform info", {}, nullptr);
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(console.size(), 2u);
    EXPECT_NE(file[0].find("own debug"), std::string::npos);
    EXPECT_NE(file[1].find("platform info"), std::string::npos);
}

// Changes the time zone of the whole process for as long as the object lives, then restores the
// earlier state. tzset makes the C library read the variable again after each change.
class UtcZone {
public:
    // A zone far from UTC, so that local and UTC dates differ around midnight.
    UtcZone() {
        // The value is copied before setenv runs, since the pointer from getenv may not stay valid
        // after that.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Pacific/Kiritimati", 1);
        ::tzset();
    }
    ~UtcZone() {
        // An unset variable and an empty one are different states, so TZ is removed again if it
        // was not there before.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(LogFileTest, NewFileAtUtcMidnight) {
    UtcZone zone;
    TempDir tmp;
    FakeClock clock;
    // In the zone set above, 14 hours ahead of UTC, this moment is already 13:59:59 on June 2. A
    // writer that used local dates would put all three lines in the June 2 file.
    clock.set(june_first(23, 59, 59, 999000));
    DailyFileWriter writer(tmp.path() / "logs", "launcher.log", kMaxLogFiles, clock.clock());
    ASSERT_TRUE(writer.open());
    writer.write("before\n");
    // Two milliseconds more give 00:00:00.001 on June 2. The change of file happens at the next
    // write, and the write after that must go to the same new file.
    clock.set(june_first(23, 59, 59, 999000) + 2ms);
    writer.write("after\n");
    writer.write("after again\n");
    EXPECT_EQ(entries(tmp.path() / "logs"),
              (std::vector<std::string>{"launcher.log.2025-06-01", "launcher.log.2025-06-02"}));
    EXPECT_EQ(read_file(tmp.path() / "logs" / "launcher.log.2025-06-01"), "before\n");
    EXPECT_EQ(read_file(tmp.path() / "logs" / "launcher.log.2025-06-02"), "after\nafter again\n");
}

TEST(LogFileTest, SecondRunSameDayAppends) {
    TempDir tmp;
    FakeClock clock;
    clock.set(june_first(9, 0, 0));
    for (const char* line : {"first run\n", "second run\n"}) {
        // A new writer in each round stands for a new run. The second finds the file of that day
        // and must add to it, not truncate it.
        DailyFileWriter writer(tmp.path(), "launcher.log", kMaxLogFiles, clock.clock());
        ASSERT_TRUE(writer.open());
        writer.write(line);
    }
    EXPECT_EQ(read_file(tmp.path() / "launcher.log.2025-06-01"), "first run\nsecond run\n");
}

TEST(LogFileTest, KeepsThirtyNewestAndLeavesOtherFilesAlone) {
    TempDir tmp;
    const auto day = [](int n) { return format_utc_date(sys_days{year{2025} / January / 1} + days{n}); };
    // Days 0 to 34 give 35 files, and opening on day 35 adds another. Keeping 30 leaves days 6 to
    // 35.
    for (int i = 0; i < 35; ++i) std::ofstream(tmp.path() / ("launcher.log." + day(i))) << i;
    std::ofstream(tmp.path() / "notes.txt") << "mine";
    std::ofstream(tmp.path() / "old-launcher.log.2020-01-01") << "mine";
    // This name has the right prefix but is a folder and ends in no date, so pruning must pass
    // over it. The file made just above has a date but another prefix.
    fs::create_directory(tmp.path() / "launcher.log.folder");

    FakeClock clock;
    clock.set(sys_days{year{2025} / January / 1} + days{35} + 1h);
    DailyFileWriter writer(tmp.path(), "launcher.log", kMaxLogFiles, clock.clock());
    ASSERT_TRUE(writer.open());
    std::vector<std::string> expected;
    for (int i = 6; i <= 35; ++i) expected.push_back("launcher.log." + day(i));
    expected.push_back("launcher.log.folder");
    expected.push_back("notes.txt");
    expected.push_back("old-launcher.log.2020-01-01");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(tmp.path()), expected);

    // The change of day prunes again: the oldest goes, 30 remain with the new file.
    clock.set(sys_days{year{2025} / January / 1} + days{36} + 1h);
    // Setting the clock does nothing by itself; this write notices the new day, creates the file
    // for day 36 and prunes day 6. Days 7 to 36 remain, again 30.
    writer.write("x\n");
    EXPECT_FALSE(fs::exists(tmp.path() / ("launcher.log." + day(6))));
    EXPECT_TRUE(fs::exists(tmp.path() / ("launcher.log." + day(36))));
    EXPECT_TRUE(fs::exists(tmp.path() / ("launcher.log." + day(7))));
}

TEST(LogFileTest, TodaysExistingFileCountsAndIsKept) {
    TempDir tmp;
    const auto day = [](int n) { return format_utc_date(sys_days{year{2025} / January / 1} + days{n}); };
    // Days 0 to 31 give 32 files, with that of the current day among them. Opening adds none, so
    // just days 0 and 1 go.
    for (int i = 0; i <= 31; ++i) std::ofstream(tmp.path() / ("launcher.log." + day(i))) << i;
    FakeClock clock;
    clock.set(sys_days{year{2025} / January / 1} + days{31} + 1h);
    DailyFileWriter writer(tmp.path(), "launcher.log", kMaxLogFiles, clock.clock());
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(entries(tmp.path()).size(), 30u);
    // The old content proves that the file was neither deleted nor truncated on opening.
    EXPECT_EQ(read_file(tmp.path() / ("launcher.log." + day(31))), "31");
    EXPECT_FALSE(fs::exists(tmp.path() / ("launcher.log." + day(1))));
    EXPECT_TRUE(fs::exists(tmp.path() / ("launcher.log." + day(2))));
}

TEST(LogFileTest, WithoutLimitNothingIsDeleted) {
    TempDir tmp;
    // The day wraps after 28, so 35 rounds leave 28 different names and the last seven overwrite
    // the first seven.
    for (int i = 0; i < 35; ++i) std::ofstream(tmp.path() / fmt::format("launcher.log.2024-01-{:02}", i % 28 + 1));
    for (int i = 0; i < 5; ++i) std::ofstream(tmp.path() / fmt::format("launcher.log.2024-02-{:02}", i + 1));
    FakeClock clock;
    clock.set(june_first(1, 0, 0));
    DailyFileWriter writer(tmp.path(), "launcher.log", 0, clock.clock());
    ASSERT_TRUE(writer.open());
    // A limit of 0 means no limit: 28 January files, 5 February files and the one just opened make
    // 34, more than the usual 30.
    EXPECT_EQ(entries(tmp.path()).size(), 28u + 5u + 1u);
}

TEST(LogFileTest, NextDayThatCannotBeOpenedKeepsTheOldFile) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "launcher.log.2025-06-02");  // a folder in the file's place
    FakeClock clock;
    clock.set(june_first(23, 0, 0));
    DailyFileWriter writer(tmp.path(), "launcher.log", kMaxLogFiles, clock.clock());
    ASSERT_TRUE(writer.open());
    writer.write("old day\n");
    // 23:00 plus two hours is 01:00 on June 2, where the folder blocks the new file. The line must
    // not be lost, so it goes on into the file that is still open.
    clock.set(june_first(23, 0, 0) + 2h);
    writer.write("new day\n");
    EXPECT_EQ(read_file(tmp.path() / "launcher.log.2025-06-01"), "old day\nnew day\n");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "launcher.log.2025-06-02"));
}

TEST(LogFileTest, FolderThatCannotBeCreatedFailsToOpen) {
    TempDir tmp;
    // A plain file has the folder's name, so the folder cannot be created. open must report this
    // as an Io error, and the date plays no part, so the real clock will do.
    std::ofstream(tmp.path() / "logs") << "a file";
    DailyFileWriter writer(tmp.path() / "logs", "launcher.log", kMaxLogFiles, system_clock());
    const auto opened = writer.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::Io);
}

TEST(LogQueueTest, FullQueueDropsTheNewLine) {
    auto sink = std::make_unique<MemorySink>();
    // The plain pointer is taken before the sink is moved away. It stays usable while the writer,
    // which then owns the sink, is alive.
    auto* lines = sink.get();
    BackgroundWriter writer(std::move(sink), kQueueCapacity);
    // Holding the writer keeps it from taking lines, so the queue fills to exactly its capacity.
    // Otherwise the number of pushes it accepts would depend on timing.
    writer.hold();
    for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(writer.push(fmt::format("line {}\n", i)));
    EXPECT_FALSE(writer.push("one too many\n"));
    writer.release();
    // Waits until the queued lines have reached the sink, for at most 30 seconds, so the sink can
    // be checked without a race. The first and last lines show that the refused line was the new
    // one and that nothing older was pushed out.
    ASSERT_TRUE(writer.flush(30s));
    const auto written = lines->lines();
    ASSERT_EQ(written.size(), kQueueCapacity);
    EXPECT_EQ(written.front(), "line 0\n");
    EXPECT_EQ(written.back(), fmt::format("line {}\n", kQueueCapacity - 1));
    // Room again once the writer has caught up.
    EXPECT_TRUE(writer.push("later\n"));
    ASSERT_TRUE(writer.flush(30s));
    EXPECT_EQ(lines->lines().back(), "later\n");
}

TEST(LogQueueTest, ShutdownWritesWhatIsQueuedThenRefuses) {
    auto sink = std::make_unique<MemorySink>();
    auto* lines = sink.get();
    BackgroundWriter writer(std::move(sink), 10);
    writer.hold();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.push("x\n"));
    // There is no release() before this, so shutdown must end the hold itself and write the ten
    // queued lines. After it, push reports false.
    writer.shutdown(10s);
    EXPECT_EQ(lines->lines().size(), 10u);
    EXPECT_FALSE(writer.push("after stop\n"));
}

TEST(LogSpanTest, ContextFollowsTheTask) {
    LogCapture capture("trace");
    {
        Span outer(Level::Info, QH_TARGET("commands::install"), "install_version", {str("version", "1.2.0")});
        QH_INFO(QH_TARGET("install"), "in outer");
        // in_current_spans runs here on the outer thread, while the capture is being set up, and
        // takes the spans current at that moment along to the new thread. Joining at once keeps
        // the order of the captured lines fixed.
        std::thread([f = in_current_spans([] { QH_DEBUG(QH_TARGET("install"), "on another thread"); })]() mutable {
            f();
        }).join();
        {
            // The inner span ends with its block, so the next line must show the outer span alone
            // again.
            Span inner(Level::Debug, QH_TARGET("install"), "extract");
            QH_WARN(QH_TARGET("install"), "in inner", num("n", 3));
        }
        QH_INFO(QH_TARGET("install"), "back in outer");
        // A thread that was not handed the spans has none.
        std::thread([] { QH_INFO(QH_TARGET("install"), "bare thread"); }).join();
    }
    QH_INFO(QH_TARGET("install"), "outside");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::string ctx = "install_version{version=\"1.2.0\"}: quillhaven_launcher_lib::install: ";
    // The time stamp is 27 characters long, from the year to the Z, so cutting it off leaves text
    // that does not change between runs. What remains starts with the separating space and the
    // padded level.
    EXPECT_EQ(lines[0].substr(27), "  INFO " + ctx + "in outer");
    EXPECT_EQ(lines[1].substr(27), " DEBUG " + ctx + "on another thread");
    EXPECT_EQ(lines[2].substr(27),
              "  WARN install_version{version=\"1.2.0\"}:extract: quillhaven_launcher_lib::install: in inner n=3");
    EXPECT_EQ(lines[3].substr(27), "  INFO " + ctx + "back in outer");
    EXPECT_EQ(lines[4].substr(27), "  INFO quillhaven_launcher_lib::install: bare thread");
    EXPECT_EQ(lines[5].substr(27), "  INFO quillhaven_launcher_lib::install: outside");
}

TEST(LogSpanTest, SpanRejectedByTheFilterShowsNowhere) {
    LogCapture capture("warn");
    // An Info span does not pass the "warn" filter, so it must not appear as context even on the
    // warning that does.
    Span span(Level::Info, QH_TARGET("commands::config"), "get_config");
    QH_WARN(QH_TARGET("config"), "moved aside");
    QH_INFO(QH_TARGET("config"), "not shown");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(27), "  WARN quillhaven_launcher_lib::config: moved aside");
}

// Runs `body` in a child process with the given environment changes; returns its stderr.
template <class F>
std::string in_child(const std::vector<std::pair<const char*, const char*>>& env, F body) {
    // The child's stderr goes through this pipe. O_CLOEXEC keeps the two ends from leaking into
    // programs started later; the copy made by dup2 does not carry the flag.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        // A null value removes the variable. The changes are made after the fork, so the test
        // process keeps its own environment.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
        // The child leaves through _exit, which skips exit handlers and the flushing of stdio
        // buffers copied from the parent, so nothing of the test run is repeated.
        body();
        ::_exit(0);
    }
    ::close(err[1]);
    // The parent has closed its own write end by now, or read would never report the end. It reads
    // to the end before it waits, because a child facing a full pipe would block and never exit.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash or a non-zero exit in the child fails the test here, even if the output looks right.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// The fixed series of events that both start_logging tests run in a child. It covers the time
// before, during and after a second start, and the time after the first guard is gone.
void launcher_events(const fs::path& root) {
    auto guard = start_logging(root / "logs");
    QH_INFO(QH_TARGET_ROOT, "launcher starting", str("version", "0.7.0"), display("root", root));
    QH_DEBUG(QH_TARGET("install::sweep"), "own debug");
    QH_DEBUG("hyper::client", "platform debug");
    QH_WARN("hyper::client", "platform warn");
    // A second start installs nothing and does not disturb the first.
    auto second = start_logging(root / "elsewhere" / "logs");
    // Dropping the second result must not stop the first start's file, which the next event proves
    // by reaching it.
    second.reset();
    QH_ERROR(QH_TARGET("lock"), "after second start");
    // The guard keeps the file output going. After the reset, events still reach the console but
    // no longer the file.
    guard.reset();
    QH_ERROR(QH_TARGET("lock"), "after the guard");
}

// The one log file the child wrote (named by the date it ran on).
std::string today_log(const fs::path& root) {
    // launcher_events logs to root / "logs", and logs_dir(root) must name that same folder for the
    // file to be found.
    const auto names = entries(logs_dir(root));
    EXPECT_EQ(names.size(), 1u);
    // Returns a marker text instead of indexing a list that may be empty, so the caller's
    // comparison fails with something readable.
    if (names.size() != 1 || !names[0].starts_with("launcher.log.20")) return "<no single log file>";
    return read_file(logs_dir(root) / names[0]);
}

TEST(StartLoggingTest, WritesFileAndConsole) {
    TempDir tmp;
    const auto root = tmp.path();
    const std::string console = in_child({{"LAUNCHER_LOG", nullptr}, {"NO_COLOR", "1"}}, [&] { launcher_events(root); });
    const std::string file = today_log(root);
    std::vector<std::string> lines;
    std::istringstream stream(file);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Four of the seven events reach the file: the foreign debug event is filtered out, the one
    // after the guard comes too late, and the second start logs nothing of its own. That is six
    // logged events in all, two of them missing here.
    ASSERT_EQ(lines.size(), 4u) << file;
    EXPECT_EQ(lines[0].substr(27), "  INFO quillhaven_launcher_lib: launcher starting version=\"0.7.0\" root=" +
                                       root.string());
    EXPECT_EQ(lines[1].substr(27), " DEBUG quillhaven_launcher_lib::install::sweep: own debug");
    EXPECT_EQ(lines[2].substr(27), "  WARN hyper::client: platform warn");
    EXPECT_EQ(lines[3].substr(27), " ERROR quillhaven_launcher_lib::lock: after second start");
    // The second start must not even create its folder.
    EXPECT_FALSE(fs::exists(root / "elsewhere"));

    // The console has every event, the one after the guard included, without targets or colours.
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
    EXPECT_EQ(console.find("quillhaven_launcher_lib"), std::string::npos);
    EXPECT_NE(console.find("  INFO launcher starting version=\"0.7.0\""), std::string::npos);
    EXPECT_NE(console.find(" ERROR after the guard\n"), std::string::npos);
    EXPECT_EQ(console.find("platform debug"), std::string::npos);
}

TEST(StartLoggingTest, ColoursUnlessNoColorAndEmptyFilterSilences) {
    TempDir tmp;
    // NO_COLOR is set but empty, which still means colours. The two runs use separate roots,
    // because today_log accepts just one file in a folder.
    const std::string coloured =
        in_child({{"LAUNCHER_LOG", "warn"}, {"NO_COLOR", ""}}, [&] { launcher_events(tmp.path() / "a"); });
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    EXPECT_EQ(coloured.find("launcher starting"), std::string::npos);
    EXPECT_EQ(today_log(tmp.path() / "a").find('\x1b'), std::string::npos);
    EXPECT_NE(today_log(tmp.path() / "a").find(" WARN hyper::client: platform warn"), std::string::npos);

    // An empty LAUNCHER_LOG silences errors too. The log file is still created, and today_log must
    // find it with no content.
    const std::string silent = in_child({{"LAUNCHER_LOG", ""}}, [&] { launcher_events(tmp.path() / "b"); });
    EXPECT_EQ(silent, "");
    EXPECT_EQ(today_log(tmp.path() / "b"), "");
}

}  // namespace
}  // namespace qh::log
