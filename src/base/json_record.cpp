/*
 * Parses JSON text into a Value tree that carries byte offsets, and converts, describes and prints
 * such trees. parse_value first tries the hand-written Scanner, which reads integers but no
 * fractions or exponents and reports nothing but false. When that fails, the whole text is parsed
 * again by nlohmann's SAX parser, whose events TreeBuilder turns into the tree or into a worded
 * Failure. Callers cannot tell which path ran, so a change to values or offsets in one has to be
 * made in the other. A Failure holds a byte offset until render turns it into a line and column.
 */
#include "base/json_record.hpp"

#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace qh::json {
namespace {

// TreeBuilder borrows the Scanner's limit; with a different one, nesting that the Scanner refuses
// could still be accepted by the second parse.
constexpr std::size_t kMaxDepth = Scanner::kMaxDepth;

// Character iterator that records how far the lexer has read, so that the tree can carry
// byte offsets (the SAX interface itself reports none).
struct Cursor {
    // Base of the offsets: consumed() is read_to minus begin.
    const char* begin = nullptr;
    const char* read_to = nullptr;  // one past the last byte handed to the lexer
    bool at_eof = false;            // the lexer asked for a byte past the end
};

// Iterators are passed by value, so progress lives in one Cursor that the copies point to; kept
// inside the iterator, it would be lost to TreeBuilder.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}

    reference operator*() const {
        // Reading a byte, not stepping past it, is what counts as consumed.
        cursor_->read_to = p_ + 1;
        return *p_;
    }
    TrackingIterator& operator++() {
        ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++p_;
        return old;
    }
    bool operator==(const TrackingIterator& o) const {
        const bool eq = p_ == o.p_;
        // The parser finds the end of the text by comparing with the end iterator, and that is
        // noted here. Comparing two equal iterators elsewhere in the text would set the flag
        // wrongly. A default-constructed iterator has no cursor, hence the null test.
        if (eq && cursor_) cursor_->at_eof = true;
        return eq;
    }
    // Goes through operator== so that the end is noted whichever operator the parser uses.
    bool operator!=(const TrackingIterator& o) const { return !(*this == o); }

private:
    const char* p_ = nullptr;
    Cursor* cursor_ = nullptr;
};

// A container that is still open. In an object, the pending key waits here until its value is
// complete, which may be after many nested events.
struct Frame {
    Value value;
    std::string pending_key;
    std::size_t pending_key_end = 0;
};

// Keeps a stack of open containers: a finished value goes into the top one, or becomes the root
// when none is open. A handler that returns false stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(std::string_view text, Cursor* cursor) : text_(text), cursor_(cursor) {}

    bool null() override { return put_scalar(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.type = Value::Type::Boolean;
        v.boolean = b;
        return put_scalar(std::move(v));
    }
    bool number_integer(number_integer_t n) override {
        Value v;
        // A signed number that is not negative is stored as Unsigned, so equal numbers get one
        // type. "-0" arrives here as 0 and becomes Unsigned 0, as in Scanner::number.
        if (n < 0) {
            v.type = Value::Type::Integer;
            v.integer = n;
        } else {
            v.type = Value::Type::Unsigned;
            v.unsigned_ = static_cast<std::uint64_t>(n);
        }
        return put_number(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) override {
        Value v;
        v.type = Value::Type::Unsigned;
        v.unsigned_ = n;
        return put_number(std::move(v));
    }
    // Keeps the source spelling beside the double, so that a message can quote 1.50 as written. An
    // integer too large for 64 bits also arrives here and becomes a Float.
    bool number_float(number_float_t n, const string_t& s) override {
        Value v;
        v.type = Value::Type::Float;
        v.number = n;
        v.text = s;
        return put_number(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.type = Value::Type::String;
        v.text = std::move(s);
        return put_scalar(std::move(v));
    }
    // JSON text has no binary values; they exist only in nlohmann's binary formats.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::Type::Object); }
    bool key(string_t& k) override {
        stack_.back().pending_key = std::move(k);
        // The closing quote is the last byte read at this point, so consumed() is exactly the
        // key's end.
        stack_.back().pending_key_end = consumed();
        last_end_ = consumed();
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Type::Array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        const std::string_view what = ex.what();
        // The parser's position can count the read that met the end of the text, so it is held
        // within the text.
        std::size_t at = std::min(position, text_.size());
        // A misplaced token is reported at its first byte, where the reader first sees it.
        const bool misplaced = what.find("- unexpected ") != std::string_view::npos &&
                               what.find("unexpected end of input") == std::string_view::npos;
        // The offset counts the bytes up to and including the token's first one, which render
        // shows as its column. In "[1,]" the last event ended at 2, the comma is skipped, the
        // bracket stands at index 3, and the error is reported at 4.
        if (misplaced) at = std::min(token_start() + 1, text_.size());
        failure_ = Failure{syntax_message(what), at};
        return false;
    }

    std::optional<Failure> failure() const { return failure_; }
    Value take() { return std::move(root_); }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(cursor_->read_to - cursor_->begin); }

    // Between two events the text holds only white space, commas and colons, so a value
    // starts at the first other byte after the previous event.
    std::size_t token_start() const {
        std::size_t i = last_end_;
        while (i < text_.size() && std::string_view(" \t\n\r,:").find(text_[i]) != std::string_view::npos) ++i;
        return i;
    }
    bool put_number(Value v) {
        // The lexer reads one byte past a number to see where it ends, unless the text ended.
        const std::size_t n = consumed();
        v.begin = token_start();
        // In "[12,3]" the comma has been read when 12 is reported: consumed() is 4 and the number
        // ends at 3. For the text "12" alone the end was met instead, and consumed() is already
        // the right end.
        v.end = cursor_->at_eof ? n : n - 1;
        last_end_ = v.end;
        return attach(std::move(v));
    }
    bool put_scalar(Value v) {
        v.begin = token_start();
        // Strings and literals are recognised at their own last byte, so nothing has to be taken
        // off as for numbers.
        v.end = consumed();
        last_end_ = v.end;
        return attach(std::move(v));
    }
    bool open(Value::Type type) {
        // Tested before the push: kMaxDepth containers may be open at once and the next one fails.
        // The failure is recorded here because the parser reports no error when a handler stops
        // it.
        if (stack_.size() >= kMaxDepth) {
            failure_ = Failure{"recursion limit exceeded", consumed()};
            return false;
        }
        Frame f;
        f.value.type = type;
        // The opening bracket is the last byte read, so the container starts one before the count.
        f.value.begin = consumed() - 1;
        last_end_ = consumed();
        stack_.push_back(std::move(f));
        return true;
    }
    bool close() {
        // Taken off the stack before attach runs, which must find the parent on top and not the
        // container itself.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        f.value.end = consumed();
        last_end_ = f.value.end;
        return attach(std::move(f.value));
    }
    bool attach(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.type == Value::Type::Array) {
            top.value.items.push_back(std::move(v));
        } else {
            // No lookup for an equal key: a repeated key leaves two members in text order, as in
            // Scanner::object.
            top.value.members.push_back(Member{std::move(top.pending_key), top.pending_key_end, std::move(v)});
        }
        return true;
    }

    // The launcher's own wording for the syntax errors that the parser reports.
    std::string syntax_message(std::string_view what) const {
        // Searches the parser's message for known phrases, and the first hit wins, so specific
        // phrases come before general ones: an unterminated string is also an "invalid string".
        // Should nlohmann's wording change, a message falls through to a later case, at worst to
        // "expected value".
        auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
        if (has("missing closing quote")) return "EOF while parsing a string";
        if (has("; expected end of input")) return "trailing characters";
        // The second condition catches a token cut short by the end of the text: "tru" is reported
        // as an invalid literal, but the end was met. String errors are left out and keep their
        // own wording.
        if (has("unexpected end of input") || (has("last read") && cursor_->at_eof && !has("invalid string"))) {
            // The innermost open container names what was left unfinished: {"a":1 gives "EOF while
            // parsing an object".
            if (stack_.empty()) return "EOF while parsing a value";
            return stack_.back().value.type == Value::Type::Object ? "EOF while parsing an object"
                                                                   : "EOF while parsing a list";
        }
        if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (has("surrogate")) return "lone leading surrogate in hex escape";
        if (has("UTF-8")) return "invalid unicode code point";
        if (has("invalid string")) return "invalid escape";
        if (has("invalid number") || has("number overflow")) return "invalid number";
        if (has("invalid literal")) return "expected ident";
        // This test and the next must precede the one for "while parsing object", which is also
        // contained in the phrases for the separator and the key.
        if (has("object separator")) return "expected `:`";
        if (has("object key")) return "key must be a string";
        if (has("while parsing object")) return "expected `,` or `}`";
        if (has("while parsing array")) return "expected `,` or `]`";
        return "expected value";
    }

    std::string_view text_;
    Cursor* cursor_;
    std::vector<Frame> stack_;
    Value root_;
    // End of the last event's token. Handlers that accept a token must move it on, or
    // token_start() would find an earlier token again.
    std::size_t last_end_ = 0;
    std::optional<Failure> failure_;
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate, which Scanner::string ensures. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Serves both the sorted and the ordered json type. Offsets are not set, since there is no text
// for them to point into.
void from_nlohmann(const auto& j, Value& out) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded: out.type = Value::Type::Null; break;
        case T::boolean:
            out.type = Value::Type::Boolean;
            out.boolean = j.template get<bool>();
            break;
        case T::number_integer: {
            const auto n = j.template get<std::int64_t>();
            // A json built from a signed 5 becomes Unsigned 5, the same as the parsed text "5".
            if (n < 0) {
                out.type = Value::Type::Integer;
                out.integer = n;
            } else {
                out.type = Value::Type::Unsigned;
                out.unsigned_ = static_cast<std::uint64_t>(n);
            }
            break;
        }
        case T::number_unsigned:
            out.type = Value::Type::Unsigned;
            out.unsigned_ = j.template get<std::uint64_t>();
            break;
        case T::number_float:
            out.type = Value::Type::Float;
            out.number = j.template get<double>();
            // The original spelling is gone by now, so the text is what nlohmann prints for the
            // double.
            out.text = j.dump();
            break;
        case T::string:
            out.type = Value::Type::String;
            out.text = j.template get<std::string>();
            break;
        case T::array:
            out.type = Value::Type::Array;
            out.items.resize(j.size());
            for (std::size_t i = 0; i < j.size(); ++i) from_nlohmann(j[i], out.items[i]);
            break;
        case T::object:
            out.type = Value::Type::Object;
            for (auto it = j.begin(); it != j.end(); ++it) {
                Member m;
                m.key = it.key();
                from_nlohmann(it.value(), m.value);
                out.members.push_back(std::move(m));
            }
            break;
        case T::binary: out.type = Value::Type::Null; break;
    }
}

}  // namespace

// The same tree, with the same offsets, as the checking parser builds from the same text.
bool Scanner::value(Value& out, std::size_t depth) {
    // Expects p_ on the value's first byte, with white space already skipped, and leaves it just
    // past the value. After false, both p_ and out may be half advanced and are of no further use.
    if (p_ == end_) return false;
    out.begin = offset();
    switch (*p_) {
        // Containers return directly because object() and array() set the end offset themselves.
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"':
            out.type = Value::Type::String;
            if (!string(out.text)) return false;
            break;
        case 't':
            if (!literal("true")) return false;
            out.type = Value::Type::Boolean;
            out.boolean = true;
            break;
        case 'f':
            if (!literal("false")) return false;
            out.type = Value::Type::Boolean;
            out.boolean = false;
            break;
        case 'n':
            if (!literal("null")) return false;
            out.type = Value::Type::Null;
            break;
        default:
            if (!number(out)) return false;
            break;
    }
    out.end = offset();
    return true;
}

bool Scanner::literal(std::string_view word) {
    // The length is tested first, so the view cannot reach past the end. What follows the word is
    // not looked at: "truex" passes here and fails in the caller, which finds no separator or end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

// Accepts only integers that fit 64 bits. False for a fraction or an exponent does not mean bad
// JSON; it sends the text to the second parser.
bool Scanner::number(Value& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t n = 0;
    // A leading zero must stand alone: in "01" the scan stops after the 0, and the test below
    // refuses the digit that follows.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            // Tests n * 10 + d against the maximum without computing it, as it could wrap. With n
            // = 1844674407370955161, d = 5 still fits (18446744073709551615), while d = 6 lowers
            // the bound to ...160 and is refused.
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
            n = n * 10 + d;
            ++p_;
        }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (!negative || n == 0) {
        out.type = Value::Type::Unsigned;
        out.unsigned_ = n;
    } else {
        // The negative range reaches one further than the positive: a magnitude of
        // 9223372036854775808 is allowed. Negating in unsigned arithmetic avoids signed overflow
        // for it; for n = 5 the wrapped value converts to -5.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
        out.type = Value::Type::Integer;
        out.integer = static_cast<std::int64_t>(0 - n);
    }
    return true;
}

bool Scanner::hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex(p_[i]);
        if (h < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(h);
    }
    // Moves on only after four valid digits, so a refused group leaves p_ where it was.
    p_ += 4;
    return true;
}

// One UTF-8 sequence of the well-formed kinds (no overlong forms, no surrogates, nothing
// past U+10FFFF), copied whole; false for anything else.
bool Scanner::utf8_sequence(std::string& out) {
    const auto b0 = static_cast<unsigned char>(*p_);
    std::size_t n = 0;
    // Bounds for the second byte, narrowed for some lead bytes: after E0 a byte below A0 would be
    // an overlong form, after ED one above 9F a surrogate, and after F4 one above 8F a code point
    // past U+10FFFF. Later bytes take the full range 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) n = 3;
    else if (b0 == 0xED) n = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) n = 3;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;
    else return false;
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    const auto b1 = static_cast<unsigned char>(p_[1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t i = 2; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p_[i]);
        if (b < 0x80 || b > 0xBF) return false;
    }
    out.append(p_, n);
    p_ += n;
    return true;
}

// Copies runs of plain ASCII in one append and stops only at a byte that needs a decision: a
// quote, a backslash, a control character or the start of a UTF-8 sequence.
bool Scanner::string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
        const char* run = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        out.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        // JSON allows control characters in a string only in escaped form.
        if (c < 0x20) return false;
        if (c >= 0x80) {
            if (!utf8_sequence(out)) return false;
            continue;
        }
        // Steps over the backslash and makes sure that a byte follows before the switch reads it.
        if (++p_ == end_) return false;
        switch (*p_++) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A low surrogate with no high one before it stands for no character.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return false;
        }
    }
}

// The view points into the text or into key_, which a later call may overwrite, so it has to be
// used or copied before the next key is read.
bool Scanner::key(std::string_view& out) {
    if (!at('"')) return false;
    // Keys are short and plain: compared where they stand unless they hold an escape, a
    // control character or a byte that string() has to check as UTF-8.
    for (const char* q = p_ + 1; q < end_; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"') {
            // Leaves out both quotes: for "ab" q is p_ + 3, and the length is 2.
            out = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
            p_ = q + 1;
            return true;
        }
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    // The fast loop has not moved p_, so string() starts again at the opening quote.
    if (!string(key_)) return false;
    out = key_;
    return true;
}

bool Scanner::object(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    out.type = Value::Type::Object;
    ++p_;
    skip_white_space();
    if (p_ < end_ && *p_ == '}') {
        ++p_;
        out.end = offset();
        return true;
    }
    for (;;) {
        // Also reached after a comma, so {"a":1,} is refused for its missing key.
        if (p_ == end_ || *p_ != '"') return false;
        // Parsed in place. The reference stays valid because nested values grow vectors of their
        // own, not this one.
        Member& m = out.members.emplace_back();
        if (!string(m.key)) return false;
        m.key_end = offset();
        skip_white_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_white_space();
        if (!value(m.value, depth + 1)) return false;
        const After after = after_item('}');
        if (after == After::Bad) return false;
        if (after == After::Next) continue;
        out.end = offset();
        return true;
    }
}

bool Scanner::array(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    out.type = Value::Type::Array;
    ++p_;
    skip_white_space();
    if (p_ < end_ && *p_ == ']') {
        ++p_;
        out.end = offset();
        return true;
    }
    for (;;) {
        // In "[1,]" value() meets the bracket, takes it for a number and fails, so a trailing
        // comma is refused.
        if (!value(out.items.emplace_back(), depth + 1)) return false;
        const After after = after_item(']');
        if (after == After::Bad) return false;
        if (after == After::Next) continue;
        out.end = offset();
        return true;
    }
}

std::string unexpected_text(const Value& v) {
    switch (v.type) {
        case Value::Type::Null: return "null";
        case Value::Type::Boolean: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case Value::Type::Integer: return fmt::format("integer `{}`", v.integer);
        case Value::Type::Unsigned: return fmt::format("integer `{}`", v.unsigned_);
        case Value::Type::Float: return fmt::format("floating point `{}`", v.text);
        case Value::Type::String: return "string " + debug_quote(v.text);
        case Value::Type::Array: return "sequence";
        case Value::Type::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

std::size_t error_offset(const Value& v) {
    // A container is located by its start. For a scalar, the end is one past its last byte, so
    // render's column is that of the last byte.
    if (v.type == Value::Type::Array || v.type == Value::Type::Object) return v.begin;
    return v.end;
}

std::expected<Value, Error> parse_value(std::string_view text) {
    // A byte-order mark is not white space (nlohmann's lexer would skip it silently).
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(render(Failure{"expected value", 1}, text));
    {
        // False from the Scanner is not yet an error. The half-built tree is dropped with this
        // block, and text left after a complete value also leads to the second parse, which words
        // the error.
        Value direct;
        Scanner s(text);
        s.skip_white_space();
        if (s.value(direct)) {
            s.skip_white_space();
            if (s.at_end()) return direct;
        }
    }
    Cursor cursor{text.data(), text.data(), false};
    TreeBuilder builder(text, &cursor);
    // The last two arguments make text after the value an error and leave comments disallowed.
    const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &cursor),
                                              TrackingIterator(text.data() + text.size(), &cursor), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok || builder.failure()) {
        // The fallback covers a handler that stopped the parse without recording a failure, as
        // binary() does.
        return std::unexpected(render(builder.failure().value_or(Failure{"expected value", 0}), text));
    }
    return builder.take();
}

Value value_from(const nlohmann::json& j) {
    Value v;
    from_nlohmann(j, v);
    return v;
}
Value value_from(const ordered_json& j) {
    Value v;
    from_nlohmann(j, v);
    return v;
}

Error render(const Failure& f, std::optional<std::string_view> text) {
    if (!text || f.offset == Value::npos) return Error{f.message};
    const std::size_t n = std::min(f.offset, text->size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((*text)[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{fmt::format("{} at line {} column {}", f.message, line, n - line_start)};
}

ordered_json to_ordered(const Value& v) {
    switch (v.type) {
        case Value::Type::Null: return nullptr;
        case Value::Type::Boolean: return v.boolean;
        case Value::Type::Integer: return v.integer;
        case Value::Type::Unsigned: return v.unsigned_;
        case Value::Type::Float: return v.number;
        case Value::Type::String: return v.text;
        case Value::Type::Array: {
            ordered_json a = ordered_json::array();
            for (const auto& item : v.items) a.push_back(to_ordered(item));
            return a;
        }
        case Value::Type::Object: {
            ordered_json o = ordered_json::object();
            // A repeated key is assigned again: it keeps its first position and takes the last
            // value, so {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            for (const auto& m : v.members) o[m.key] = to_ordered(m.value);
            return o;
        }
    }
    return nullptr;
}

std::string dump_compact(const ordered_json& j) {
    // An indent of -1 puts everything on one line. The replace handler writes U+FFFD for invalid
    // UTF-8, where the default one would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qh::json
