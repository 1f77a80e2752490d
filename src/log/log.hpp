// Structured events with spans. Spans belong to the task that opened them: a task that moves
// to another thread takes its span stack along (capture with current_spans, install with
// SpanScope), so lines written from the blocking pool still show the command's span.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qh::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

#define QH_TARGET_ROOT "quillhaven_launcher_lib"
// QH_TARGET("install::sweep") -> "quillhaven_launcher_lib::install::sweep"
#define QH_TARGET(module) QH_TARGET_ROOT "::" module

// A named field with its value already rendered as it is written.
struct Field {
    std::string name;
    std::string value;
};

// A text field: written in its quoted, escaped diagnostic form.
Field str(std::string_view name, std::string_view text);
// A field given for display (a path, an error, a URL): written bare.
Field display(std::string_view name, std::string_view text);
Field display(std::string_view name, const std::filesystem::path& path);
Field boolean(std::string_view name, bool value);
template <std::integral T>
Field num(std::string_view name, T value) {
    if constexpr (std::same_as<T, bool>) {
        return boolean(name, value);
    } else {
        return Field{std::string(name), std::to_string(value)};
    }
}
Field num(std::string_view name, double value);

// True when an event of this level and target passes the filter in force.
bool enabled(Level level, std::string_view target);
// Filters, formats and writes one event; never blocks on the file.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

struct SpanNode;
using SpanStack = std::shared_ptr<const SpanNode>;

// The span stack of the task running on this thread.
SpanStack current_spans();

// Installs a captured span stack on this thread for the scope's lifetime.
class SpanScope {
public:
    explicit SpanScope(SpanStack stack);
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

private:
    SpanStack previous_;
};

// Opens a span for the scope's lifetime (on the current task's stack).
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    SpanStack previous_;
};

// Wraps a callable so that it runs with the caller's span stack wherever it is invoked.
template <class F>
auto in_current_spans(F f) {
    return [stack = current_spans(), f = std::move(f)](auto&&... args) mutable {
        SpanScope scope(stack);
        return f(std::forward<decltype(args)>(args)...);
    };
}

// Owns the background file writer; dropping it flushes what is queued (bounded wait) and
// stops the writer. Events keep reaching the console afterwards.
class LogWriterGuard {
public:
    virtual ~LogWriterGuard() = default;
};

// Starts logging into the folder `logs` and installs the process-wide sink. Installing a
// second sink is ignored (the returned guard then owns nothing).
std::shared_ptr<LogWriterGuard> start_logging(const std::filesystem::path& logs);

}  // namespace qh::log

// The filter decides before anything is formatted.
#define QH_LOG(level, target, message, ...)                                                 \
    do {                                                                                    \
        if (::qh::log::enabled((level), (target)))                                          \
            ::qh::log::emit((level), (target), (message) __VA_OPT__(, {__VA_ARGS__}));      \
    } while (0)
#define QH_TRACE(target, message, ...) QH_LOG(::qh::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QH_DEBUG(target, message, ...) QH_LOG(::qh::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QH_INFO(target, message, ...) QH_LOG(::qh::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QH_WARN(target, message, ...) QH_LOG(::qh::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QH_ERROR(target, message, ...) QH_LOG(::qh::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
