/*
 * Builds the text of a log line from an event, and the UTC timestamp and date strings. format_line
 * appends to one string: span names, the target, the message and field values go through
 * append_bare, which redacts URLs and then escapes control characters, while Painter adds terminal
 * styles when colour is on. Styles must be added after the escaping, or their own escape bytes
 * would become visible text. The functions keep no state between calls.
 */
#include <ctime>

#include <fmt/format.h>

#include "base/url.hpp"
#include "log/logger.hpp"

namespace qh::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Holds a reference to the caller's string, so it must not outlive that string.
struct Painter {
    bool on;
    std::string& out;
    void paint(std::string_view style, std::string_view text) const {
        if (on) out += style;
        out += text;
        if (on) out += kReset;
    }
    void dimmed(std::string_view text) const { paint("\x1b[2m", text); }
    void bold(std::string_view text) const { paint("\x1b[1m", text); }
    void italic(std::string_view text) const { paint("\x1b[3m", text); }
};

// One event is one line: text written bare (messages, display values, span parts) has its
// line breaks and other control characters escaped, so a hostile name cannot forge a line
// or drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a UTF-8 byte such as 0xE2 would be negative in a signed char and pass
        // the test for c < 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            continue;
        }
        // U+0085 (NEL), U+2028 and U+2029 break lines in some viewers too.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u{85}";
            ++i;
            continue;
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
}

// Every piece of a line passes here: a URL in it never shows its credentials.
void append_bare(std::string& out, std::string_view text) {
    if (text.find("://") == std::string_view::npos) return append_escaped(out, text);
    // Redaction comes first, while the text is still as given; the search above spares texts
    // without a URL this extra pass.
    append_escaped(out, redact_urls_in(text));
}

std::string bare(std::string_view text) {
    std::string out;
    append_bare(out, text);
    return out;
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        // The leading space pads the name to five characters, so that what follows lines up.
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "TRACE";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// `leading_space` concerns the first field only; later ones are set apart in any case.
void write_fields(const Painter& p, const std::vector<Field>& fields, bool leading_space) {
    for (const auto& f : fields) {
        if (leading_space) p.out += ' ';
        leading_space = true;
        p.italic(f.name);
        p.dimmed("=");
        append_bare(p.out, f.value);
    }
}

struct Utc {
    std::tm tm;
    long micros;
};

Utc to_utc(TimePoint t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1'000'000;
    long long frac = us % 1'000'000;
    // Division rounds toward zero, so a time before 1970 can leave a negative remainder. At -1
    // microsecond secs is 0 and frac is -1; the correction makes them -1 and 999999, which is
    // 23:59:59.999999 of the day before.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    Utc u{};
    // gmtime_r fills the caller's tm, where gmtime would share one static buffer between threads.
    gmtime_r(&tt, &u.tm);
    u.micros = static_cast<long>(frac);
    return u;
}

}  // namespace

std::string format_timestamp(TimePoint t) {
    const Utc u = to_utc(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", u.tm.tm_year + 1900, u.tm.tm_mon + 1,
                       u.tm.tm_mday, u.tm.tm_hour, u.tm.tm_min, u.tm.tm_sec, u.micros);
}

std::string format_utc_date(TimePoint t) {
    const Utc u = to_utc(t);
    return fmt::format("{:04}-{:02}-{:02}", u.tm.tm_year + 1900, u.tm.tm_mon + 1, u.tm.tm_mday);
}

std::string format_line(const EventView& event, bool show_target, bool colour) {
    std::string out;
    out.reserve(128);
    const Painter p{colour, out};

    p.dimmed(format_timestamp(event.time));
    out += ' ';
    p.paint(level_colour(event.level), level_text(event.level));
    out += ' ';

    std::vector<const SpanNode*> spans;
    // Collects from the innermost span outwards, so the loop below walks the list backwards. The
    // raw pointers hold because each node owns its parent.
    for (const SpanNode* s = event.spans; s != nullptr; s = s->parent.get()) spans.push_back(s);
    // With `inner` opened inside `outer`, whose field id is 7, this writes outer{id=7}:inner:
    // before the message.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        p.bold(bare((*it)->name));
        if (!(*it)->fields.empty()) {
            p.bold("{");
            write_fields(p, (*it)->fields, false);
            p.bold("}");
        }
        p.dimmed(":");
    }
    if (!spans.empty()) out += ' ';

    if (show_target) {
        p.dimmed(bare(event.target));
        p.dimmed(":");
        out += ' ';
    }

    append_bare(out, event.message);
    // With an empty message the line already ends in a space, so the first field adds none.
    write_fields(p, event.fields, !event.message.empty());
    out += '\n';
    return out;
}

}  // namespace qh::log
