// Semantic versions and RFC 3339 times: what parses orders consistently and re-formats.
#include "base/semver.hpp"
#include "base/time.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view t = qh::fuzz::text(data, size);
    if (auto v = qh::parse_semver(t)) qh::fuzz::require((*v <=> *v) == 0, "a version differs from itself");
    // The input split at its first space gives two versions whose order must be antisymmetric.
    if (const auto cut = t.find(' '); cut != std::string_view::npos) {
        auto a = qh::parse_semver(t.substr(0, cut));
        auto b = qh::parse_semver(t.substr(cut + 1));
        if (a && b) qh::fuzz::require(((*a <=> *b) < 0) == ((*b <=> *a) > 0) && ((*a <=> *b) == 0) == ((*b <=> *a) == 0), "version order");
    }
    if (auto time = qh::parse_rfc3339(t)) {
        auto again = qh::parse_rfc3339(qh::format_rfc3339(*time));
        qh::fuzz::require(again.has_value(), "a formatted time does not parse");
        qh::fuzz::require(qh::format_rfc3339(*again) == qh::format_rfc3339(*time), "a time changes on a round trip");
    }
    return 0;
}
