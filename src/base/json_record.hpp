// Strict JSON records: every record the launcher reads (settings, manifest, install record,
// package manifest, server status...) is declared once, and that declaration drives both the
// reader and the writer.
//
// Reading rules (the same for every record):
//   - one JSON value, optional white space (space, tab, LF, CR) around it, nothing else after
//     it; a byte-order mark is refused;
//   - a record is an object (keys in any order) or an array of its values in declaration order;
//   - unknown keys are skipped with their values; a known key given twice fails
//     ("duplicate field `x`");
//   - missing required keys fail, the first one in declaration order ("missing field `x`");
//   - an array may stop early when every field left off is optional or defaulted; otherwise
//     "invalid length N, expected struct X with M elements"; more values than fields fail;
//   - null is accepted only by optional fields (std::optional members);
//   - integers must be JSON integers within the exact range of the member's type;
//   - messages end with " at line L column C" when reading text.
//
// Writing: an object with every key in declaration order, an absent optional as null;
// `dump_compact` for the page, `dump_pretty` (two-space indent, no final line break) for files.
//
// Declaring a record: after the struct, in the same namespace, define `json_record` for it
// (found by argument-dependent lookup):
//
//     struct PlatformArtifact {
//         std::optional<std::string> file;
//         std::optional<std::uint64_t> size_bytes;
//         std::string client_exe;
//     };
//     inline const auto& json_record(json::tag<PlatformArtifact>) {
//         static const auto r = json::record<PlatformArtifact>("PlatformArtifact",
//             json::optional("file", &PlatformArtifact::file),
//             json::optional("size_bytes", &PlatformArtifact::size_bytes),
//             json::required("client_exe", &PlatformArtifact::client_exe));
//         return r;
//     }
//
// Field kinds:
//   json::required(key, &T::m)             missing key fails; null fails
//   json::defaulted(key, &T::m, value)     missing key gives `value`; null fails
//   json::optional(key, &T::m)             std::optional member: missing or null gives none
//   json::nested(&T::a, &A::m)             in place of &T::m (no codec): a member of a held
//                                          record, read and written as the record's own key
// Member types understood out of the box: std::string, bool, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int32_t, std::int64_t, std::optional<X>, std::vector<X>,
// std::map<std::string, X> (later duplicate keys replace earlier ones), nlohmann::ordered_json
// (any value, kept as is) and any declared record (nested records just work). A type with its
// own `ordered_json to_json(const T&)` can be written (a command result) but not read.
//
// Custom value forms: pass a codec as the last argument of a field,
//     json::required("generated_at", &Manifest::generated_at, DateTimeCodec{})
// where the codec has
//     std::expected<V, std::string> read(const json::Value& v) const;  // message only
//     nlohmann::ordered_json write(const V& v) const;
// (for json::optional the codec handles the inner type; null is dealt with for it). Use
// json::invalid_type(v, "expected text") for the standard wrong-type message. To use a custom
// type everywhere instead, specialise json::Codec<V> (see the built-in ones below).
//
// Validation hooks: `.check(fn)` on a field, with fn(const V&) -> std::optional<std::string>,
// fails the read at that value with the message; `.check(fn)` on the record, with
// fn(const T&) -> std::optional<std::string>, runs after the record has been read.
//
// Entry points: json::parse<T>(text), json::from_value<T>(nlohmann::json) for values that were
// parsed elsewhere (command arguments: no positions), json::to_json, json::dump_compact,
// json::dump_pretty. Errors are json::Error; `.to_launcher_error()` gives the Json variant.
// json::parse reads a record in the object form straight from the text, without a tree, and
// hands everything else (every error included) to json::parse_tree, so the outcome of either
// is the same for every text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

// Looked up from outside qh::json so that only a record's own `to_json` (found by
// argument-dependent lookup) counts, not json::to_json below.
namespace qh_json_adl {
template <class T>
concept HasToJson = requires(const T& x) {
    { to_json(x) } -> std::same_as<nlohmann::ordered_json>;
};
}  // namespace qh_json_adl

namespace qh::json {

using ordered_json = nlohmann::ordered_json;

template <class T>
struct tag {};

struct Member;

// A parsed JSON value that remembers where it stood in the text (byte offsets), and keeps
// every object member in document order, duplicates included.
struct Value {
    enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    Type type = Type::Null;
    union {                          // the member that `type` names
        bool boolean;
        std::int64_t integer;        // Integer: negative numbers
        std::uint64_t unsigned_ = 0; // Unsigned: non-negative numbers
        double number;               // Float
    };
    std::string text;            // String: the text; Float: the number as written
    std::vector<Value> items;    // Array
    std::vector<Member> members; // Object, in document order
    std::size_t begin = npos;    // offset of the first byte
    std::size_t end = npos;      // offset after the last byte

    bool is_null() const { return type == Type::Null; }
};

struct Member {
    std::string key;
    std::size_t key_end = Value::npos;
    Value value;
};

// A reading failure: the message, and where it happened (bytes consumed), when known.
struct Failure {
    std::string message;
    std::size_t offset = Value::npos;
};

// What reading a whole text or value ends with.
struct Error {
    std::string message;  // complete, with " at line L column C" when positions are known
    LauncherError to_launcher_error() const { return LauncherError::json(message); }
};

template <class T>
using Read = std::expected<T, Failure>;

// How a value is named in "invalid type" messages ("integer `5`", "map", ...).
std::string unexpected_text(const Value& v);
// "invalid type: <value>, expected <expected>".
std::string invalid_type(const Value& v, std::string_view expected);
// Where an error about this value is reported: after a scalar, at the
// opening bracket of a compound; a record's missing field or short array after its end.
std::size_t error_offset(const Value& v);
inline Failure fail_at(const Value& v, std::string message) { return Failure{std::move(message), error_offset(v)}; }
inline Failure type_failure(const Value& v, std::string_view expected) { return fail_at(v, invalid_type(v, expected)); }

// Parses one JSON text strictly into a positioned value.
std::expected<Value, Error> parse_value(std::string_view text);

// One pass over well-formed JSON text, for the positioned tree and for reading records
// straight from the text. Every reading function returns false, leaving the position
// anywhere, on whatever it does not take: every syntax error, a fraction or exponent, an
// integer beyond 64 bits, a lone surrogate, nesting deeper than kMaxDepth. The text is then
// read again by the checking parser, which says what is wrong.
class Scanner {
public:
    // Nesting deeper than this is refused: the tree is freed and walked recursively.
    static constexpr std::size_t kMaxDepth = 128;

    explicit Scanner(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    void skip_white_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool at_end() const { return p_ == end_; }
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool eat(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    // After an element or a member: a comma and the white space after it (Next), or `closing`
    // (Closed); anything else is Bad.
    enum class After { Next, Closed, Bad };
    After after_item(char closing) {
        skip_white_space();
        if (eat(',')) {
            skip_white_space();
            return After::Next;
        }
        return eat(closing) ? After::Closed : After::Bad;
    }
    // The opening bracket of an array or object, and the white space after it.
    bool open(char bracket) {
        if (depth_ >= kMaxDepth || !eat(bracket)) return false;
        ++depth_;
        skip_white_space();
        return true;
    }
    // After the closing bracket of what open() opened.
    void close() { --depth_; }

    // A whole value, nested ones counted from the current depth.
    bool value(Value& out) { return value(out, depth_); }
    // A string, from its opening quote, with its escapes decoded.
    bool string(std::string& out);
    // A string as an object key: a view of the text when it has nothing to decode, else of a
    // buffer that the next key overwrites.
    bool key(std::string_view& out);

private:
    bool value(Value& out, std::size_t depth);
    bool literal(std::string_view word);
    bool number(Value& out);
    bool hex4(std::uint32_t& out);
    bool utf8_sequence(std::string& out);
    bool object(Value& out, std::size_t depth);
    bool array(Value& out, std::size_t depth);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;  // the arrays and objects open()ed and not yet close()d
    std::string key_;
};
// Converts a value parsed elsewhere (no positions).
Value value_from(const nlohmann::json& j);
Value value_from(const ordered_json& j);
// Turns a Failure into the final message, with line and column taken from `text`.
Error render(const Failure& f, std::optional<std::string_view> text);

// ---- codecs -------------------------------------------------------------------------------

template <class T, class = void>
struct Codec;  // not defined for types that are neither built in nor declared as records

template <class T>
concept Declared = requires { json_record(tag<T>{}); };

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static Read<std::string> read(const Value& v) {
        if (v.type != Value::Type::String) return std::unexpected(type_failure(v, expecting()));
        return v.text;
    }
    static ordered_json write(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static Read<bool> read(const Value& v) {
        if (v.type != Value::Type::Boolean) return std::unexpected(type_failure(v, expecting()));
        return v.boolean;
    }
    static ordered_json write(bool b) { return b; }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Codec<T> {
    static std::string expecting() { return std::string(integer_name<T>()); }
    static Read<T> read(const Value& v) {
        using L = std::numeric_limits<T>;
        if (v.type == Value::Type::Unsigned) {
            if (v.unsigned_ <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.unsigned_);
        } else if (v.type == Value::Type::Integer) {
            if constexpr (std::is_signed_v<T>) {
                if (v.integer >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.integer);
            }
        } else {
            return std::unexpected(type_failure(v, expecting()));
        }
        return std::unexpected(fail_at(v, "invalid value: " + unexpected_text(v) + ", expected " + expecting()));
    }
    static ordered_json write(T n) { return n; }
};

template <class X>
struct Codec<std::optional<X>> {
    static std::string expecting() { return Codec<X>::expecting(); }
    static Read<std::optional<X>> read(const Value& v) {
        if (v.is_null()) return std::optional<X>{};
        auto r = Codec<X>::read(v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<X>(std::move(*r));
    }
    static ordered_json write(const std::optional<X>& o) { return o ? Codec<X>::write(*o) : ordered_json(nullptr); }
};

template <class X>
struct Codec<std::vector<X>> {
    static std::string expecting() { return "a sequence"; }
    static Read<std::vector<X>> read(const Value& v) {
        if (v.type != Value::Type::Array) return std::unexpected(type_failure(v, expecting()));
        std::vector<X> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            auto r = Codec<X>::read(item);
            if (!r) return std::unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    }
    static ordered_json write(const std::vector<X>& xs) {
        ordered_json a = ordered_json::array();
        for (const auto& x : xs) a.push_back(Codec<X>::write(x));
        return a;
    }
};

// Ordered by key bytes; when a key repeats, the later value replaces the earlier one.
template <class X>
struct Codec<std::map<std::string, X>> {
    static std::string expecting() { return "a map"; }
    static Read<std::map<std::string, X>> read(const Value& v) {
        if (v.type != Value::Type::Object) return std::unexpected(type_failure(v, expecting()));
        std::map<std::string, X> out;
        for (const auto& m : v.members) {
            auto r = Codec<X>::read(m.value);
            if (!r) return std::unexpected(std::move(r).error());
            out.insert_or_assign(m.key, std::move(*r));
        }
        return out;
    }
    static ordered_json write(const std::map<std::string, X>& xs) {
        ordered_json o = ordered_json::object();
        for (const auto& [k, x] : xs) o[k] = Codec<X>::write(x);
        return o;
    }
};

// Any JSON value, kept as it is (members in document order; a repeated key keeps the last).
ordered_json to_ordered(const Value& v);
template <>
struct Codec<ordered_json> {
    static std::string expecting() { return "any value"; }
    static Read<ordered_json> read(const Value& v) { return to_ordered(v); }
    static ordered_json write(const ordered_json& j) { return j; }
};

template <Declared T>
struct Codec<T> {
    static std::string expecting() { return "struct " + std::string(json_record(tag<T>{}).name()); }
    static Read<T> read(const Value& v) { return json_record(tag<T>{}).read(v); }
    static ordered_json write(const T& x) { return json_record(tag<T>{}).write(x); }
};

// A type that is only written (it has `ordered_json to_json(const T&)` of its own, next to
// it): usable as a command result, not readable.
template <class T>
    requires(!Declared<T> && qh_json_adl::HasToJson<T>)
struct Codec<T> {
    static ordered_json write(const T& x) { return to_json(x); }
};

// ---- reading straight from the text ------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};

// Reads into a value-initialised `out` what Codec<V>::read would give for the value at the
// scanner, without a tree for strings, sequences and records; false wherever that read (or
// the text) could fail, and for whatever it leaves to the tree. Other values are read as
// their own small tree by their codec.
template <class V>
bool read_direct(Scanner& s, V& out) {
    if constexpr (std::is_same_v<V, std::string>) {
        return s.string(out);
    } else if constexpr (is_vector<V>::value) {
        if (!s.open('[')) return false;
        const std::size_t from = s.offset();
        if (!s.eat(']')) {
            for (;;) {
                typename V::value_type x{};
                if (!read_direct(s, x)) return false;
                out.push_back(std::move(x));
                // A long list is sized once, from the text its first elements took: grown by
                // doubling, it would move every element and touch fresh memory each time. What
                // is reserved past its end is never touched.
                if (constexpr std::size_t kSizedAfter = 1024; out.size() == kSizedAfter) {
                    const std::size_t guess = s.left() / ((s.offset() - from) / kSizedAfter) + 1;
                    if (guess * sizeof(typename V::value_type) <= 4 * s.left()) out.reserve(kSizedAfter + guess);
                }
                const auto after = s.after_item(']');
                if (after == Scanner::After::Bad) return false;
                if (after == Scanner::After::Closed) break;
            }
        }
        s.close();
        return true;
    } else if constexpr (Declared<V>) {
        return json_record(tag<V>{}).read_direct(s, out);
    } else {
        if constexpr (is_optional<V>::value) {
            if (!s.at('n')) {
                typename V::value_type x{};
                if (!read_direct(s, x)) return false;
                out = std::move(x);
                return true;
            }
        }
        Value v;
        if (!s.value(v)) return false;
        auto r = Codec<V>::read(v);
        if (!r) return false;
        out = std::move(*r);
        return true;
    }
}

// ---- fields -------------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted, Optional };

// The codec a field uses when none is given.
template <class V>
struct DefaultCodec {
    Read<V> read(const Value& v) const { return Codec<V>::read(v); }
    ordered_json write(const V& x) const { return Codec<V>::write(x); }
};

// Adapts a user codec (message-only errors) to the field interface.
template <class V, class C>
struct UserCodec {
    C codec;
    Read<V> read(const Value& v) const {
        auto r = codec.read(v);
        if (!r) return std::unexpected(fail_at(v, std::move(r).error()));
        return V(std::move(*r));
    }
    ordered_json write(const V& x) const { return codec.write(x); }
};

// A user codec for the inner type of an optional member.
template <class X, class C>
struct OptionalUserCodec {
    C codec;
    Read<std::optional<X>> read(const Value& v) const {
        if (v.is_null()) return std::optional<X>{};
        auto r = codec.read(v);
        if (!r) return std::unexpected(fail_at(v, std::move(r).error()));
        return std::optional<X>(X(std::move(*r)));
    }
    ordered_json write(const std::optional<X>& x) const { return x ? ordered_json(codec.write(*x)) : ordered_json(nullptr); }
};

// A member of a member, so that a record that holds another one by composition keeps the flat
// form of its file: json::required("name", json::nested(&Record::settings, &Settings::name)).
template <class T, class I, class V>
struct Nested {
    I T::*outer;
    V I::*inner;
};
template <class T, class I, class V>
constexpr Nested<T, I, V> nested(I T::*outer, V I::*inner) {
    return {outer, inner};
}

template <class T, class V>
V& member_of(T& x, V T::*m) {
    return x.*m;
}
template <class T, class V>
const V& member_of(const T& x, V T::*m) {
    return x.*m;
}
template <class T, class I, class V>
V& member_of(T& x, const Nested<T, I, V>& m) {
    return (x.*m.outer).*m.inner;
}
template <class T, class I, class V>
const V& member_of(const T& x, const Nested<T, I, V>& m) {
    return (x.*m.outer).*m.inner;
}

template <class T, class V, class C, class M = V T::*>
struct Field {
    using record_type = T;
    using value_type = V;

    std::string_view key;
    M member;
    Presence presence;
    std::optional<V> default_value;  // Defaulted only
    C codec;
    std::function<std::optional<std::string>(const V&)> checker;

    // Adds a validation of the value; the message fails the read at the value.
    Field check(std::function<std::optional<std::string>(const V&)> fn) const {
        Field f = *this;
        f.checker = std::move(fn);
        return f;
    }
    V& of(T& x) const { return member_of(x, member); }
    const V& of(const T& x) const { return member_of(x, member); }

    Read<V> read(const Value& v) const {
        auto r = codec.read(v);
        if (!r) return r;
        if (checker) {
            if (auto msg = checker(*r)) return std::unexpected(fail_at(v, std::move(*msg)));
        }
        return r;
    }
    // read() straight from the text (see json::read_direct); false where read() could fail.
    bool read_direct(Scanner& s, V& out) const {
        if constexpr (std::is_same_v<C, DefaultCodec<V>>) {
            if (!json::read_direct(s, out)) return false;
        } else {
            Value v;
            if (!s.value(v)) return false;
            auto r = codec.read(v);
            if (!r) return false;
            out = std::move(*r);
        }
        return !checker || !checker(out);
    }
};

template <class T, class V>
Field<T, V, DefaultCodec<V>> required(std::string_view key, V T::*member) {
    return {key, member, Presence::Required, std::nullopt, {}, {}};
}
template <class T, class V, class C>
Field<T, V, UserCodec<V, C>> required(std::string_view key, V T::*member, C codec) {
    return {key, member, Presence::Required, std::nullopt, {std::move(codec)}, {}};
}
template <class T, class V, class D>
Field<T, V, DefaultCodec<V>> defaulted(std::string_view key, V T::*member, D value) {
    return {key, member, Presence::Defaulted, V(std::move(value)), {}, {}};
}
template <class T, class V, class D, class C>
Field<T, V, UserCodec<V, C>> defaulted(std::string_view key, V T::*member, D value, C codec) {
    return {key, member, Presence::Defaulted, V(std::move(value)), {std::move(codec)}, {}};
}
template <class T, class X>
Field<T, std::optional<X>, DefaultCodec<std::optional<X>>> optional(std::string_view key, std::optional<X> T::*member) {
    return {key, member, Presence::Optional, std::nullopt, {}, {}};
}
template <class T, class X, class C>
Field<T, std::optional<X>, OptionalUserCodec<X, C>> optional(std::string_view key, std::optional<X> T::*member,
                                                             C codec) {
    return {key, member, Presence::Optional, std::nullopt, {std::move(codec)}, {}};
}

template <class T, class I, class V>
Field<T, V, DefaultCodec<V>, Nested<T, I, V>> required(std::string_view key, Nested<T, I, V> member) {
    return {key, member, Presence::Required, std::nullopt, {}, {}};
}
template <class T, class I, class V, class D>
Field<T, V, DefaultCodec<V>, Nested<T, I, V>> defaulted(std::string_view key, Nested<T, I, V> member, D value) {
    return {key, member, Presence::Defaulted, V(std::move(value)), {}, {}};
}
template <class T, class I, class X>
Field<T, std::optional<X>, DefaultCodec<std::optional<X>>, Nested<T, I, std::optional<X>>> optional(
    std::string_view key, Nested<T, I, std::optional<X>> member) {
    return {key, member, Presence::Optional, std::nullopt, {}, {}};
}

// ---- records ------------------------------------------------------------------------------

template <class T, class... Fields>
class Record {
public:
    Record(std::string_view name, Fields... fields) : name_(name), fields_(std::move(fields)...) {}

    std::string_view name() const { return name_; }
    static constexpr std::size_t size() { return sizeof...(Fields); }

    // Adds a validation of the whole record, run after it was read.
    Record check(std::function<std::optional<std::string>(const T&)> fn) const {
        Record r = *this;
        r.checker_ = std::move(fn);
        return r;
    }

    Read<T> read(const Value& v) const {
        Read<T> out = [&]() -> Read<T> {
            if (v.type == Value::Type::Object) return read_object(v);
            if (v.type == Value::Type::Array) return read_array(v);
            return std::unexpected(type_failure(v, "struct " + std::string(name_)));
        }();
        if (out && checker_) {
            if (auto msg = checker_(*out)) return std::unexpected(Failure{std::move(*msg), v.end});
        }
        return out;
    }

    // read() of the object form straight from the text into a value-initialised `out`; false
    // where read() could fail (a duplicate or missing field among them) and for the array form.
    bool read_direct(Scanner& s, T& out) const {
        if (!s.open('{')) return false;
        bool seen[kFields > 0 ? kFields : 1] = {};
        if (!s.eat('}')) {
            for (;;) {
                std::string_view key;
                if (!s.key(key)) return false;
                s.skip_white_space();
                if (!s.eat(':')) return false;
                s.skip_white_space();
                bool known = false;
                bool ok = true;
                for_each_field([&](std::size_t i, const auto& f) {
                    if (known || f.key != key) return;
                    known = true;
                    if (seen[i]) {
                        ok = false;
                        return;
                    }
                    seen[i] = true;
                    typename std::remove_cvref_t<decltype(f)>::value_type v{};
                    ok = f.read_direct(s, v);
                    if (ok) f.of(out) = std::move(v);
                });
                if (!known) {
                    Value skipped;
                    ok = s.value(skipped);
                }
                if (!ok) return false;
                const auto after = s.after_item('}');
                if (after == Scanner::After::Bad) return false;
                if (after == Scanner::After::Closed) break;
            }
        }
        s.close();
        bool missing = false;
        for_each_field([&](std::size_t i, const auto& f) {
            if (seen[i]) return;
            switch (f.presence) {
                case Presence::Required: missing = true; break;
                case Presence::Defaulted: f.of(out) = *f.default_value; break;
                case Presence::Optional: f.of(out) = {}; break;
            }
        });
        if (missing) return false;
        return !checker_ || !checker_(out);
    }

    ordered_json write(const T& x) const {
        ordered_json o = ordered_json::object();
        std::apply([&](const auto&... f) { ((o[std::string(f.key)] = f.codec.write(f.of(x))), ...); }, fields_);
        return o;
    }

private:
    static constexpr std::size_t kFields = sizeof...(Fields);

    Read<T> read_object(const Value& v) const {
        T out{};
        bool seen[kFields > 0 ? kFields : 1] = {};
        for (const auto& m : v.members) {
            std::optional<Failure> err;
            bool known = false;
            for_each_field([&](std::size_t i, const auto& f) {
                if (known || f.key != m.key) return;
                known = true;
                if (seen[i]) {
                    err = Failure{"duplicate field `" + m.key + "`", m.key_end};
                    return;
                }
                seen[i] = true;
                auto r = f.read(m.value);
                if (!r) {
                    err = std::move(r).error();
                    return;
                }
                f.of(out) = std::move(*r);
            });
            if (err) return std::unexpected(std::move(*err));
        }
        std::optional<Failure> missing;
        for_each_field([&](std::size_t i, const auto& f) {
            if (seen[i] || missing) return;
            switch (f.presence) {
                case Presence::Required:
                    missing = Failure{"missing field `" + std::string(f.key) + "`", v.end};
                    break;
                case Presence::Defaulted: f.of(out) = *f.default_value; break;
                case Presence::Optional: f.of(out) = {}; break;
            }
        });
        if (missing) return std::unexpected(std::move(*missing));
        return out;
    }

    Read<T> read_array(const Value& v) const {
        T out{};
        const std::size_t n = v.items.size();
        if (n > kFields) {
            const Value& extra = v.items[kFields];
            return std::unexpected(
                Failure{"trailing characters", extra.begin == Value::npos ? Value::npos : extra.begin + 1});
        }
        std::optional<Failure> err;
        bool short_required = false;
        for_each_field([&](std::size_t i, const auto& f) {
            if (err) return;
            if (i < n) {
                auto r = f.read(v.items[i]);
                if (!r) {
                    err = std::move(r).error();
                    return;
                }
                f.of(out) = std::move(*r);
                return;
            }
            switch (f.presence) {
                case Presence::Required: short_required = true; break;
                case Presence::Defaulted: f.of(out) = *f.default_value; break;
                case Presence::Optional: f.of(out) = {}; break;
            }
        });
        if (err) return std::unexpected(std::move(*err));
        if (short_required) {
            return std::unexpected(Failure{"invalid length " + std::to_string(n) + ", expected struct " +
                                               std::string(name_) + " with " + std::to_string(kFields) + " elements",
                                           v.end});
        }
        return out;
    }

    template <class F>
    void for_each_field(F&& fn) const {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (fn(I, std::get<I>(fields_)), ...); }(
            std::index_sequence_for<Fields...>{});
    }

    std::string_view name_;
    std::tuple<Fields...> fields_;
    std::function<std::optional<std::string>(const T&)> checker_;
};

template <class T, class... Fields>
Record<T, Fields...> record(std::string_view name, Fields... fields) {
    static_assert((std::is_same_v<typename Fields::record_type, T> && ...), "field of another record");
    return Record<T, Fields...>(name, std::move(fields)...);
}

// ---- entry points -------------------------------------------------------------------------

// Reads a T from a whole JSON text through the positioned tree: every rule above, every
// message with its position.
template <class T>
std::expected<T, Error> parse_tree(std::string_view text) {
    auto v = parse_value(text);
    if (!v) return std::unexpected(std::move(v).error());
    auto r = Codec<T>::read(*v);
    if (!r) return std::unexpected(render(r.error(), text));
    return std::move(*r);
}

// Reads a T from a whole JSON text with no tree in between: the T that parse_tree gives, or
// none where parse_tree could fail or the text takes a form that only parse_tree reads.
template <class T>
std::optional<T> parse_direct(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // refused, with its message, by parse_tree
    Scanner s(text);
    s.skip_white_space();
    T out{};
    if (!read_direct(s, out)) return std::nullopt;
    s.skip_white_space();
    if (!s.at_end()) return std::nullopt;
    return out;
}

// Reads a T from a whole JSON text (strict: see the rules above). Well-formed records are
// read straight from the text; the tree reads the rest and words every error.
template <class T>
std::expected<T, Error> parse(std::string_view text) {
    if (auto direct = parse_direct<T>(text)) return std::move(*direct);
    return parse_tree<T>(text);
}

// Reads a T from a value parsed elsewhere (messages without positions).
template <class T, class J>
    requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, ordered_json>)
std::expected<T, Error> from_value(const J& j) {
    auto r = Codec<T>::read(value_from(j));
    if (!r) return std::unexpected(render(r.error(), std::nullopt));
    return std::move(*r);
}

template <class T>
ordered_json to_json(const T& x) {
    return Codec<T>::write(x);
}

// One line, no white space between tokens (the page's form).
std::string dump_compact(const ordered_json& j);
// Two-space indent, no line break at the end (the files' form).
std::string dump_pretty(const ordered_json& j);

template <class T>
std::string dump_compact(const T& x) {
    return dump_compact(to_json(x));
}
template <class T>
std::string dump_pretty(const T& x) {
    return dump_pretty(to_json(x));
}

}  // namespace qh::json
