// The JSON record reader, through the install record: accepted records round-trip.
#include "fuzz_support.hpp"
#include "install/record.hpp"

// Reads the input, writes the accepted record, reads that back and writes it again. The two
// written texts are compared rather than the records, so only differences that reach the output
// count.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto record = qh::read_install_record(qh::fuzz::text(data, size));
    if (!record) return 0;
    const std::string written = qh::write_install_record(*record);
    auto again = qh::read_install_record(written);
    qh::fuzz::require(again.has_value(), "a written install record does not read back");
    qh::fuzz::require(qh::write_install_record(*again) == written, "an install record changes on a round trip");
    return 0;
}
