// The parts behind log.hpp: filter, line format, daily file writer, background queue and the
// logger that ties them together. Tests build these directly (with their own clock, console
// and queue); the launcher gets them through start_logging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "log/log.hpp"
#include "platform/fd.hpp"

namespace qh::log {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
Clock system_clock();

inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::size_t kMaxLogFiles = 30;
inline constexpr std::string_view kLogFilePrefix = "launcher.log";
inline constexpr std::string_view kBuiltinFilter = "info,quillhaven_launcher_lib=debug";
// How long dropping the writer guard waits for queued lines to reach the file.
inline constexpr std::chrono::milliseconds kFlushBound{1000};

struct SpanNode {
    std::string name;
    std::vector<Field> fields;
    SpanStack parent;
};

enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// Comma-separated directives: a bare level for every target, or "target=level" for every
// target that begins with that text. The most specific matching directive decides.
class Filter {
public:
    // nullopt when any directive is invalid.
    static std::optional<Filter> parse(std::string_view text);
    static Filter builtin();
    // The filter in force for a LAUNCHER_LOG value (null when unset).
    static Filter from_env(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::optional<std::string> target;
        LevelFilter level;
    };
    std::vector<Directive> directives_;
};

std::optional<LevelFilter> parse_level_filter(std::string_view text);
// Console colours are on unless NO_COLOR holds a non-empty value.
bool console_colour_from_env(const char* no_color);

// 2025-06-01T08:15:30.123456Z
std::string format_timestamp(TimePoint t);
// 2025-06-01
std::string format_utc_date(TimePoint t);

struct EventView {
    TimePoint time;
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
    const SpanNode* spans;  // innermost open span, or null
};

// One line, line feed included. The console leaves the target out and may add colours.
std::string format_line(const EventView& event, bool show_target, bool colour);

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Appends to <dir>/<prefix>.<UTC date>, moving to a new file when the date of writing changes.
// With max_files > 0, opening a file first deletes the oldest files whose names begin with the
// prefix, so that at most max_files remain with the one being opened.
class DailyFileWriter : public LineSink {
public:
    DailyFileWriter(std::filesystem::path dir, std::string prefix, std::size_t max_files, Clock clock);
    ~DailyFileWriter() override;
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // Opens the file of the current date.
    Status open();
    void write(std::string_view line) override;
    std::filesystem::path current_path() const;

private:
    Status open_for(const std::string& date);
    void prune(const std::string& keep_name) const;

    std::filesystem::path dir_;
    std::string prefix_;
    std::size_t max_files_;
    Clock clock_;
    platform::Fd fd_;
    std::string date_;
    TimePoint next_retry_{};
};

// One thread that takes lines from a bounded queue and writes them to the sink. A push into a
// full queue drops the new line and never waits.
class BackgroundWriter {
public:
    BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // False when the line was dropped: the queue is full or the writer has stopped.
    bool push(std::string line);
    // Waits until every line queued so far is written; false when the bound passed first.
    bool flush(std::chrono::milliseconds bound);
    // Writes what is queued (waiting at most `bound`), then stops. Later pushes are dropped.
    void shutdown(std::chrono::milliseconds bound);

    // Test hooks: while held, the thread takes no lines, so the queue fills up.
    void hold();
    void release();

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

struct LoggerOptions {
    Filter filter = Filter::builtin();
    bool console_colour = true;
    std::function<void(std::string_view)> console;  // null: no console output
    std::function<void(std::string)> file;          // null: no file output
    Clock clock = system_clock();
};

class Logger {
public:
    explicit Logger(LoggerOptions options) : options_(std::move(options)) {}
    bool enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }
    // Filters, then formats the file line (with target, no colours) and the console line.
    void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
              const SpanNode* spans) const;

private:
    LoggerOptions options_;
};

// Writes one line to standard error in a single write.
void write_stderr(std::string_view line);
// The file output on a background writer: hands the line over, drops it when the queue is full.
std::function<void(std::string)> queued_output(std::shared_ptr<BackgroundWriter> writer);

}  // namespace qh::log
