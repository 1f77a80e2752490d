/*
 * Converts between RFC 3339 text, the system clock and a count of seconds since 1970 in UTC with a
 * separate nanosecond part. Parsing checks each field, turns the date into a day number and
 * subtracts the offset; formatting reverses the day calculation and writes UTC. Seconds are
 * rounded down, so the nanoseconds count forward even before 1970.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace qh {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
    // 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years. For -1 the era is -1 and yoe 399; plain division would give
    // era 0 and a yoe that wraps around as unsigned.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// The inverse of days_from_civil, with the same years starting in March.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 1460, the leap day ending the fourth
    // year, gives 1459 / 365 = 3, where a plain division would already say 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339 checks the month before calling
// this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

struct Reader {
    std::string_view s;
    std::size_t i = 0;

    // Moves `i` only when all n digits are there, but `out` may already be overwritten on failure.
    bool digits(std::size_t n, unsigned& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        return true;
    }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    bool lit_any(char a, char b) { return lit(a) || lit(b); }
};

}  // namespace

UtcDateTime UtcDateTime::from_system(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Division truncates toward zero, so half a second before 1970 gives 0 and -500000000. This
    // turns it into -1 second plus 500000000 nanoseconds.
    if (rem < 0) rem += 1'000'000'000, --secs;
    return {secs, static_cast<std::uint32_t>(rem)};
}

UtcDateTime UtcDateTime::now() { return from_system(std::chrono::system_clock::now()); }

std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid RFC 3339 date-time {:?}: {}", text, why));
    };
    Reader r{text};
    unsigned year, month, day, hour, minute, second;
    if (!r.digits(4, year) || !r.lit('-') || !r.digits(2, month) || !r.lit('-') || !r.digits(2, day))
        return bad("expected a date YYYY-MM-DD");
    if (month < 1 || month > 12) return bad("month out of range");
    if (day < 1 || day > days_in_month(year, month)) return bad("day out of range");
    if (!r.lit_any('T', 't')) return bad("expected \"T\" between date and time");
    if (!r.digits(2, hour) || !r.lit(':') || !r.digits(2, minute) || !r.lit(':') || !r.digits(2, second))
        return bad("expected a time hh:mm:ss");
    // 60 is a leap second; it counts as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return bad("time out of range");
    std::uint32_t nanos = 0;
    if (r.lit('.')) {
        std::size_t count = 0;
        while (r.i < text.size() && text[r.i] >= '0' && text[r.i] <= '9') {
            // Digits after the ninth are read but dropped, without rounding.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[r.i] - '0');
            ++count;
            ++r.i;
        }
        if (count == 0) return bad("expected digits after \".\"");
        // Scales a short fraction up to nanoseconds: ".5" is multiplied by ten eight times and
        // becomes 500000000.
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (!r.lit_any('Z', 'z')) {
        int sign = r.lit('+') ? 1 : (r.lit('-') ? -1 : 0);
        unsigned oh, om;
        if (sign == 0 || !r.digits(2, oh) || !r.lit(':') || !r.digits(2, om))
            return bad("expected \"Z\" or an offset +hh:mm");
        if (oh > 23 || om > 59) return bad("offset out of range");
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (r.i != text.size()) return bad("unexpected text after the date-time");
    // A positive offset means local time is ahead of UTC, so it is subtracted:
    // 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
    std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Checked after the offset is applied, because it can push a date over the edge:
    // 0000-01-01T00:00:00+01:00 is refused.
    if (secs < kMinSeconds || secs > kMaxSeconds) return bad("outside the years 0000 to 9999 in UTC");
    return UtcDateTime{secs, nanos};
}

std::string format_rfc3339(const UtcDateTime& t) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t sod = t.seconds % 86400;
    // Borrows a day for times before 1970: -1 becomes day -1 and second 86399, printed as
    // 1969-12-31T23:59:59Z.
    if (sod < 0) sod += 86400, --days;
    Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, sod / 3600, sod / 60 % 60,
                                  sod % 60);
    if (t.nanos != 0) {
        // Picks the shortest of three, six or nine digits that loses nothing, so 500000000 prints
        // as ".500" and 1000 as ".000001".
        if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06}", t.nanos / 1'000);
        else out += fmt::format(".{:09}", t.nanos);
    }
    out.push_back('Z');
    return out;
}

}  // namespace qh
