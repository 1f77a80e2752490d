// Semantic versions (SemVer 2.0.0): strict parsing, precedence, canonical text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qh {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers after "-", empty when none
    std::string build;  // dot-separated identifiers after "+", empty when none

    // "1.2.3-rc.1+build.5"
    std::string to_string() const;

    // SemVer 2.0.0 precedence, then build metadata as the last tie-break, so two versions
    // compare equal only when their texts are the same.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

// The version, or the parser's message (for example "empty string, expected a semver version").
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Orderings of the identifier lists alone, exposed for the tests of their rules.
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b);
std::strong_ordering compare_build_metadata(std::string_view a, std::string_view b);

}  // namespace qh
