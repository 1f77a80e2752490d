// The discovery record reader on what servers announce: an accepted record writes back in a
// form that reads again as the same record.
#include "fuzz_support.hpp"
#include "servers/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto record = qh::json::parse<qh::DiscoveryRecord>(qh::fuzz::text(data, size));
    if (!record) return 0;
    const std::string written = qh::json::dump_pretty(*record);
    auto again = qh::json::parse<qh::DiscoveryRecord>(written);
    qh::fuzz::require(again.has_value(), "a written discovery record does not read back");
    qh::fuzz::require(*again == *record, "a discovery record changes on a round trip");
    qh::fuzz::require(qh::json::dump_pretty(*again) == written, "a discovery record writes differently the second time");
    return 0;
}
