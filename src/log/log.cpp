/*
 * Routes events to the logger in force and carries the span context of each thread. A LogCapture
 * takes precedence over the process-wide logger; with neither, events are dropped. Logger::emit
 * formats on the calling thread, and start_logging wires its file output to a BackgroundWriter,
 * publishes the logger through an atomic pointer and returns a guard that shuts the writer down.
 * Spans form a linked list with a thread-local head; Span and SpanScope swap the head and restore
 * it, so they must end in reverse order on the thread that made them.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log_capture.hpp"
#include "log/logger.hpp"
#include "platform/fd.hpp"

namespace qh::log {
namespace {

thread_local SpanStack t_spans;

// The installed logger lives until the process ends, so emitters never race its teardown.
std::atomic<const Logger*> g_installed{nullptr};
// A cheap flag, so that ordinary logging need not load the shared pointer below while no capture
// is active.
std::atomic<bool> g_capturing{false};
std::atomic<std::shared_ptr<const Logger>> g_capture;

// `keep` holds a share of a capture's logger so that it outlives the call even if the capture ends
// meanwhile. It is null for the installed logger, which is not deleted once published.
struct Active {
    std::shared_ptr<const Logger> keep;
    const Logger* logger;
};

Active active() {
    if (g_capturing.load(std::memory_order_acquire)) {
        auto capture = g_capture.load();
        if (capture) {
            const Logger* p = capture.get();
            return {std::move(capture), p};
        }
    }
    // Also reached when the flag is set but the pointer is null, as can happen briefly while a
    // capture ends.
    return {nullptr, g_installed.load(std::memory_order_acquire)};
}

class FileWriterGuard final : public LogWriterGuard {
public:
    explicit FileWriterGuard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}
    // The installed logger's file output holds a share of the writer too, so dropping this one
    // would not stop it; shutdown has to be called.
    ~FileWriterGuard() override { writer_->shutdown(kFlushBound); }

private:
    std::shared_ptr<BackgroundWriter> writer_;
};

}  // namespace

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

Field str(std::string_view name, std::string_view text) { return {std::string(name), debug_quote(text)}; }
Field display(std::string_view name, std::string_view text) { return {std::string(name), std::string(text)}; }
Field display(std::string_view name, const std::filesystem::path& path) { return {std::string(name), path.string()}; }
Field boolean(std::string_view name, bool value) { return {std::string(name), value ? "true" : "false"}; }
Field num(std::string_view name, double value) { return {std::string(name), fmt::format("{}", value)}; }

void write_stderr(std::string_view line) {
    platform::write_all(platform::kStandardError, line);
}

std::function<void(std::string)> queued_output(std::shared_ptr<BackgroundWriter> writer) {
    return [writer = std::move(writer)](std::string line) { writer->push(std::move(line)); };
}

void Logger::emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
                  const SpanNode* spans) const {
    // Checked here as well, since emit can be called without the test in QH_LOG.
    if (!enabled(level, target)) return;
    // The clock is read once, so the file and console lines carry the same time. The view borrows
    // its texts and is used only within this call.
    const EventView event{options_.clock(), level, target, message, fields, spans};
    if (options_.file) options_.file(format_line(event, true, false));
    if (options_.console) options_.console(format_line(event, false, options_.console_colour));
}

bool enabled(Level level, std::string_view target) {
    const Active a = active();
    return a.logger != nullptr && a.logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    const Active a = active();
    if (a.logger != nullptr) a.logger->emit(level, target, message, fields, t_spans.get());
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // The explicit vector selects the other overload; passing `fields` on as it is would call this
    // one again.
    emit(level, target, message, std::vector<Field>(fields));
}

SpanStack current_spans() { return t_spans; }

SpanScope::SpanScope(SpanStack stack) : previous_(std::move(t_spans)) { t_spans = std::move(stack); }
SpanScope::~SpanScope() { t_spans = std::move(previous_); }

// A span the filter rejects is not entered, so it shows in no line's context.
Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : previous_(t_spans) {
    // previous_ is a copy, so the outer span stays in force when this one is rejected, and the
    // destructor then restores the same stack. Nodes are const and own their parent, so a stack
    // taken with current_spans stays valid after the span closes.
    if (enabled(level, target)) {
        t_spans = std::make_shared<const SpanNode>(SpanNode{std::string(name), std::move(fields), previous_});
    }
}
Span::~Span() { t_spans = std::move(previous_); }

std::shared_ptr<LogWriterGuard> start_logging(const std::filesystem::path& logs) {
    if (g_installed.load(std::memory_order_acquire) != nullptr) return std::make_shared<LogWriterGuard>();

    const auto& dir = logs;
    auto file = std::make_unique<DailyFileWriter>(dir, std::string(kLogFilePrefix), kMaxLogFiles, system_clock());
    if (!file->open()) {
        // Tries again with max_files 0, which leaves the old log files alone.
        file = std::make_unique<DailyFileWriter>(dir, std::string(kLogFilePrefix), 0, system_clock());
        if (auto opened = file->open(); !opened) {
            // The launcher does not run without its log.
            program_fault(fmt::format("cannot open the log file in {}: {}", dir.string(), opened.error().display()));
        }
    }
    auto writer = std::make_shared<BackgroundWriter>(std::move(file), kQueueCapacity);

    LoggerOptions options;
    options.filter = Filter::from_env(std::getenv("LAUNCHER_LOG"));
    options.console_colour = console_colour_from_env(std::getenv("NO_COLOR"));
    options.console = write_stderr;
    options.file = queued_output(writer);
    auto* logger = new Logger(std::move(options));

    const Logger* expected = nullptr;
    // Two callers can both pass the check at the top, so this exchange decides which logger is
    // installed. Its release order makes the finished logger visible to threads that load the
    // pointer with acquire.
    if (!g_installed.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
        // Another start won the race; ours never receives an event.
        delete logger;
        writer->shutdown(kFlushBound);
        return std::make_shared<LogWriterGuard>();
    }
    return std::make_shared<FileWriterGuard>(std::move(writer));
}

struct LogCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<const Logger> previous;
    bool was_capturing = false;
};

LogCapture::LogCapture(std::string_view filter) : impl_(std::make_shared<Impl>()) {
    auto parsed = Filter::parse(filter);
    if (!parsed) program_fault(fmt::format("LogCapture: invalid filter {}", filter));
    LoggerOptions options;
    options.filter = std::move(*parsed);
    // A weak pointer, because another thread may still hold this logger after the LogCapture is
    // gone; its line is then dropped. `console` stays null, so captured events are not printed.
    options.file = [impl = std::weak_ptr<Impl>(impl_)](std::string line) {
        if (auto p = impl.lock()) {
            if (line.ends_with('\n')) line.pop_back();
            std::lock_guard lock(p->mutex);
            p->lines.push_back(std::move(line));
        }
    };
    impl_->previous = g_capture.load();
    impl_->was_capturing = g_capturing.load();
    // The logger goes in before the flag, so a thread that sees the flag set by this capture finds
    // its logger.
    g_capture.store(std::make_shared<const Logger>(std::move(options)));
    g_capturing.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
    g_capture.store(impl_->previous);
    g_capturing.store(impl_->was_capturing, std::memory_order_release);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // A line counts once, however often it holds `text`.
    for (const auto& line : impl_->lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace qh::log
