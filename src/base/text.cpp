/*
 * Trims white space from both ends of a text and turns arbitrary bytes into valid UTF-8. Trimming
 * returns a view into the caller's bytes, which must stay alive, while the conversion builds a new
 * string.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

namespace qh {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    static constexpr std::string_view kWide[] = {
        "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u0085"};
    // ASCII and wide spaces can alternate, and removing one kind may expose the other, so the
    // passes repeat until one removes nothing.
    for (bool again = true; again;) {
        again = false;
        while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1), again = true;
        while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1), again = true;
        for (auto w : kWide) {
            if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
            if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
        }
    }
    return s;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        // Stepping over just one byte guarantees progress and lets a valid sequence right after
        // the bad byte still be found. The replacement takes three bytes, so the result can
        // outgrow the reserved size.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace qh
