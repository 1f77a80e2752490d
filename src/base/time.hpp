// Instants in UTC with nanoseconds, read from and written as RFC 3339 date-times.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qh {

struct UtcDateTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;   // 0 .. 999'999'999

    static UtcDateTime now();
    static UtcDateTime from_system(std::chrono::system_clock::time_point tp);

    friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// "2025-01-02T03:04:05.5+02:00" and the like: a date-time with "Z" or a numeric offset
// ("T" and "Z" in either case). The offset is applied and dropped. Years outside
// 0000..9999 once converted to UTC are refused, so every value can be written back.
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// UTC with "Z"; the fraction only when non-zero, as 3, 6 or 9 digits, whichever is the
// shortest exact form.
std::string format_rfc3339(const UtcDateTime& t);

}  // namespace qh
