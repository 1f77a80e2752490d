// Console-only logging used until the full writer exists.
#include <cstdio>
#include <mutex>

#include "core/error.hpp"
#include "log/log.hpp"

namespace qh::log {

struct SpanNode {
    std::string name;
    std::vector<Field> fields;
    SpanStack parent;
};

namespace {
thread_local SpanStack t_spans;
// Held while a line is printed, so that lines from different threads do not mix.
std::mutex g_console;
}  // namespace

Field str(std::string_view name, std::string_view text) { return {std::string(name), debug_quote(text)}; }
Field display(std::string_view name, std::string_view text) { return {std::string(name), std::string(text)}; }
Field display(std::string_view name, const std::filesystem::path& path) { return {std::string(name), path.string()}; }
Field boolean(std::string_view name, bool value) { return {std::string(name), value ? "true" : "false"}; }
// std::to_string writes six decimals: 0.5 becomes 0.500000.
Field num(std::string_view name, double value) { return {std::string(name), std::to_string(value)}; }

// Relies on Level rising from Trace to Error: only Trace is turned away, whatever the target.
bool enabled(Level level, std::string_view) { return level >= Level::Debug; }

// Prints whatever it is given; filtering is left to an earlier call of enabled, as in QH_LOG. The
// line is built before the lock is taken, so threads wait for each other only while printing.
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    // Indexed by the value of Level, so the order must match the enum.
    static const char* kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    std::string line = kLevels[static_cast<int>(level)];
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) line += " " + f.name + "=" + f.value;
    std::lock_guard lock(g_console);
    std::fprintf(stderr, "%s\n", line.c_str());
}
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(level, target, message, std::vector<Field>(fields));
}

SpanStack current_spans() { return t_spans; }
SpanScope::SpanScope(SpanStack stack) : previous_(std::move(t_spans)) { t_spans = std::move(stack); }
SpanScope::~SpanScope() { t_spans = std::move(previous_); }
// Enters the span whatever its level. The old head is copied, not moved, since it is needed twice:
// as the new node's parent and for the destructor to restore.
Span::Span(Level, std::string_view, std::string_view name, std::vector<Field> fields) : previous_(t_spans) {
    t_spans = std::make_shared<const SpanNode>(SpanNode{std::string(name), std::move(fields), previous_});
}
Span::~Span() { t_spans = std::move(previous_); }

// Opens no file, so the returned guard has nothing to flush and dropping it changes nothing.
std::shared_ptr<LogWriterGuard> start_logging(const std::filesystem::path&) {
    return std::make_shared<LogWriterGuard>();
}

}  // namespace qh::log
