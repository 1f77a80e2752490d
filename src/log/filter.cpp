/*
 * Turns a comma-separated text of log levels and targets into a Filter, and answers for an event
 * whether it may be written. Parsing is all or nothing: one bad directive rejects the whole text,
 * and from_env then falls back to the built-in filter. The directives keep the order of the text,
 * because enabled lets a later one win over an equally specific earlier one.
 */
#include <array>

#include "log/logger.hpp"
#include "base/utf8.hpp"

namespace qh::log {
namespace {

// Folds only `a` to lower case, so `b` must already be lower case: "WARN" matches "warn", but not
// with the arguments swapped.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Level counts up from Trace to Error while LevelFilter counts up from Off to Trace, so a plain
// cast would compare them backwards. This puts a level on the LevelFilter scale, where 0 stays
// free for Off: no level ranks that low, so Off lets nothing through.
constexpr std::uint8_t rank(Level level) {
    switch (level) {
        case Level::Error: return 1;
        case Level::Warn: return 2;
        case Level::Info: return 3;
        case Level::Debug: return 4;
        case Level::Trace: return 5;
    }
    return 5;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames = {{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    // The digit is cast straight to the enum, whose order must stay Off = 0 to Trace = 5; "4"
    // gives Debug.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<LevelFilter>(text[0] - '0');
    for (const auto& [name, level] : kNames) {
        if (ascii_iequals(text, name)) return level;
    }
    return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // Empty pieces are skipped, so "info,," equals "info", and an empty text gives a filter
    // without directives, which rejects every event.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            const auto level = parse_level_filter(piece);
            if (!level) return std::nullopt;
            filter.directives_.push_back({std::nullopt, *level});
        } else {
            const std::string_view target = piece.substr(0, eq);
            const auto level = parse_level_filter(piece.substr(eq + 1));
            // Only the piece as a whole was trimmed, so "a = info" fails on the space left in its
            // target.
            if (!valid_target(target) || !level) return std::nullopt;
            filter.directives_.push_back({std::string(target), *level});
        }
    }
    return filter;
}

Filter Filter::builtin() { return *parse(kBuiltinFilter); }

Filter Filter::from_env(const char* value) {
    if (value == nullptr || !valid_utf8(value)) return builtin();
    auto parsed = parse(value);
    return parsed ? std::move(*parsed) : builtin();
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target && !target.starts_with(*d.target)) continue;
        // A named target beats a bare level, a longer target a shorter one; a later directive
        // replaces an equal earlier one.
        const std::size_t specificity = d.target ? d.target->size() + 1 : 0;
        const std::size_t best_specificity = best ? (best->target ? best->target->size() + 1 : 0) : 0;
        if (!best || specificity >= best_specificity) best = &d;
    }
    // With no matching directive the event is rejected. Under the built-in filter a Debug event
    // (rank 4) of the launcher's own target passes debug (4), while one from elsewhere meets info
    // (3) and is dropped.
    return best && rank(level) <= static_cast<std::uint8_t>(best->level);
}

bool console_colour_from_env(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

}  // namespace qh::log
