// parse_and_validate_manifest on release-server bodies.
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "release/manifest.hpp"

// Validates each input against one fixed base URL, parsed on the first call and reused; accepting
// and rejecting the input both pass.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const auto base = qh::Url::parse("https://releases.example/tooling/releases/");
    qh::fuzz::require(base.has_value(), "base URL");
    (void)qh::parse_and_validate_manifest(qh::fuzz::text(data, size), *base);
    return 0;
}
