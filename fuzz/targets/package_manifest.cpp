// The package manifest reader on release-server bodies: an accepted manifest writes back in
// a form that reads again alike.
#include "base/json_record.hpp"
#include "fuzz_support.hpp"
#include "install/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto manifest = qh::read_package_manifest(qh::fuzz::text(data, size));
    if (!manifest) return 0;
    const std::string written = qh::json::dump_pretty(*manifest);
    auto again = qh::read_package_manifest(written);
    qh::fuzz::require(again.has_value(), "a written package manifest does not read back");
    qh::fuzz::require(again->files.size() == manifest->files.size(), "a package manifest loses files on a round trip");
    qh::fuzz::require(qh::json::dump_pretty(*again) == written, "a package manifest changes on a round trip");
    return 0;
}
