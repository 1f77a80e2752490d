/*
 * Reads a semantic version strictly from left to right, writes it back as text and puts two
 * versions in order. parse_semver drives one Parser whose `rest` view shrinks as characters are
 * consumed, so its steps must run in text order, and the first one to fail ends the parse with its
 * message. Pre-release and build parts are stored as dotted text, and the comparisons split them
 * into identifiers again each time.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace qh {
namespace {

constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPre = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The character at the start of `rest`, quoted for a message.
std::string quoted_char(std::string_view rest) {
    // `rest` must not be empty. The cast matters where char is signed: a byte such as 0xc3 would
    // be negative there and be taken for a control character.
    auto b = static_cast<unsigned char>(rest.front());
    if (b < 0x20 || b == 0x7f) return fmt::format("'\\u{{{:x}}}'", b);
    // The lead byte gives the length of the UTF-8 sequence, so 0xe2 takes three bytes and the
    // message shows a whole character. The later min keeps a sequence cut off at the end of the
    // input within bounds.
    std::size_t len = 1;
    if (b >= 0xf0) len = 4;
    else if (b >= 0xe0) len = 3;
    else if (b >= 0xc0) len = 2;
    len = std::min(len, rest.size());
    return fmt::format("'{}'", rest.substr(0, len));
}

using Error = std::unexpected<std::string>;

struct Parser {
    std::string_view rest;

    // Consumes the digits and leaves the first other character in `rest`, where dot() or
    // parse_semver looks at it next.
    std::expected<std::uint64_t, std::string> numeric(std::string_view pos) {
        if (rest.empty()) return Error(fmt::format("unexpected end of input while parsing {}", pos));
        if (!is_digit(rest.front()))
            return Error(fmt::format("unexpected character {} while parsing {}", quoted_char(rest), pos));
        // A lone zero is fine, so "0.1.0" passes while "01.1.0" is refused.
        if (rest.front() == '0' && rest.size() > 1 && is_digit(rest[1]))
            return Error(fmt::format("invalid leading zero in {}", pos));
        std::uint64_t value = 0;
        while (!rest.empty() && is_digit(rest.front())) {
            auto digit = static_cast<std::uint64_t>(rest.front() - '0');
            // Tested before multiplying, because unsigned arithmetic would wrap silently. With
            // value 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while
            // for 6 the limit drops to 1844674407370955160 and the number is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return Error(fmt::format("value of {} exceeds the unsigned 64-bit range", pos));
            value = value * 10 + digit;
            rest.remove_prefix(1);
        }
        return value;
    }

    std::expected<void, std::string> dot(std::string_view pos) {
        if (rest.empty()) return Error(fmt::format("unexpected end of input while parsing {}", pos));
        if (rest.front() != '.')
            return Error(fmt::format("unexpected character {} after {}", quoted_char(rest), pos));
        rest.remove_prefix(1);
        return {};
    }

    // Dot-separated identifiers up to `stop` (or the end); returns them as one text.
    std::expected<std::string, std::string> identifiers(std::string_view pos, char stop, bool numeric_rules) {
        std::string out;
        while (true) {
            std::size_t n = 0;
            while (n < rest.size() && is_ident_char(rest[n])) ++n;
            std::string_view ident = rest.substr(0, n);
            // Nothing was consumed, so either a foreign character stands here or a segment is
            // missing, as in "1.0.0-a..b" or "1.0.0-+b".
            if (ident.empty()) {
                if (n < rest.size() && rest[n] != '.' && rest[n] != stop)
                    return Error(fmt::format("unexpected character {} in {}", quoted_char(rest.substr(n)), pos));
                return Error(fmt::format("empty identifier segment in {}", pos));
            }
            // With the rules on, "0" and "0a" pass but "01" does not. Build metadata turns them
            // off, so "001" is kept there as written.
            if (numeric_rules && ident.size() > 1 && ident.front() == '0' && all_digits(ident))
                return Error(fmt::format("invalid leading zero in {}", pos));
            out.append(ident);
            rest.remove_prefix(n);
            // The stop character stays in `rest` for the caller to see. '\0' means that no
            // character stops the list; without that test, a NUL byte in the input would end the
            // build metadata early.
            if (rest.empty() || (stop != '\0' && rest.front() == stop)) return out;
            if (rest.front() != '.')
                return Error(fmt::format("unexpected character {} in {}", quoted_char(rest), pos));
            out.push_back('.');
            // After a dot the loop demands another identifier, so a trailing dot as in "1.0.0-a."
            // is an error.
            rest.remove_prefix(1);
        }
    }
};

// Compares digit strings of any length without converting them, so nothing can overflow: "9" is
// below "10" by length alone. This holds only when neither side has leading zeros.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

template <class F>
void split_dots(std::string_view s, F f) {
    while (true) {
        auto dot = s.find('.');
        // At the last piece `dot` is npos and substr takes all that is left. An empty text
        // therefore yields one empty piece.
        f(s.substr(0, dot));
        if (dot == std::string_view::npos) return;
        s.remove_prefix(dot + 1);
    }
}

// The pieces are views into the text behind `s`, which must outlive them.
std::vector<std::string_view> dots(std::string_view s) {
    std::vector<std::string_view> out;
    split_dots(s, [&](std::string_view p) { out.push_back(p); });
    return out;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    if (text.empty()) return Error("empty string, expected a semver version");
    Parser p{text};
    SemVer v;
    auto major = p.numeric(kMajor);
    if (!major) return Error(major.error());
    if (auto d = p.dot(kMajor); !d) return Error(d.error());
    auto minor = p.numeric(kMinor);
    if (!minor) return Error(minor.error());
    if (auto d = p.dot(kMinor); !d) return Error(d.error());
    auto patch = p.numeric(kPatch);
    if (!patch) return Error(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The pre-release has to be tried before the build metadata. A '-' after the '+' is an
    // ordinary identifier character, so "1.0.0+a-b" has no pre-release and the build "a-b".
    if (!p.rest.empty() && p.rest.front() == '-') {
        p.rest.remove_prefix(1);
        auto pre = p.identifiers(kPre, '+', true);
        if (!pre) return Error(pre.error());
        v.pre = std::move(*pre);
    }
    if (!p.rest.empty() && p.rest.front() == '+') {
        p.rest.remove_prefix(1);
        auto build = p.identifiers(kBuild, '\0', false);
        if (!build) return Error(build.error());
        v.build = std::move(*build);
    }
    if (!p.rest.empty()) {
        std::string_view after = v.build.empty() ? (v.pre.empty() ? kPatch : kPre) : kBuild;
        return Error(fmt::format("unexpected character {} after {}", quoted_char(p.rest), after));
    }
    return v;
}

// Restores the parsed text exactly, since the numbers cannot have leading zeros and the identifier
// lists are kept as written.
std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
    // No pre-release ranks above any pre-release of the same core version.
    if (a.empty() || b.empty()) return a.empty() <=> b.empty();
    auto left = dots(a), right = dots(b);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        // Numbers rank below identifiers with a letter or hyphen, so alpha.1 comes before
        // alpha.beta. Two numbers are compared by length first, which relies on the parser having
        // refused leading zeros; other text goes by byte value, so "Beta" comes before "alpha".
        bool ln = all_digits(left[i]), rn = all_digits(right[i]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (ln && rn) o = compare_numeric_text(left[i], right[i]);
        else if (ln != rn) o = ln ? std::strong_ordering::less : std::strong_ordering::greater;
        else o = left[i].compare(right[i]) <=> 0;
        if (o != 0) return o;
    }
    // All shared identifiers are equal, so the longer list ranks higher: alpha is below alpha.1.
    return left.size() <=> right.size();
}

std::strong_ordering compare_build_metadata(std::string_view a, std::string_view b) {
    // No build metadata ranks below any.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    auto left = dots(a), right = dots(b);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        bool ln = all_digits(left[i]), rn = all_digits(right[i]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (ln && rn) {
            // Numerically, then the form with fewer leading zeros first: 1 < 01 < 2.
            auto lv = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size()));
            // For a text of zeros only, find_first_not_of returns npos and min turns that into the
            // full size, which leaves an empty view. It is shorter than any other number, so "00"
            // ranks below "1".
            auto rv = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size()));
            o = compare_numeric_text(lv, rv);
            // Without this step "1" and "01" would compare equal although their texts differ, and
            // the ordering would disagree with the member-wise operator==.
            if (o == 0) o = left[i].size() <=> right[i].size();
        } else if (ln != rn) {
            o = ln ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            o = left[i].compare(right[i]) <=> 0;
        }
        if (o != 0) return o;
    }
    return left.size() <=> right.size();
}

// The first field that differs decides. Build metadata counts only when all else is equal, so
// 1.0.0+b is above 1.0.0+a but below 1.0.1.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto o = a.major <=> b.major; o != 0) return o;
    if (auto o = a.minor <=> b.minor; o != 0) return o;
    if (auto o = a.patch <=> b.patch; o != 0) return o;
    if (auto o = compare_prerelease(a.pre, b.pre); o != 0) return o;
    return compare_build_metadata(a.build, b.build);
}

}  // namespace qh
