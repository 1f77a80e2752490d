// The settings reader: whatever it accepts, it writes back in a form it reads again alike.
#include "data/app_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto config = qh::read_app_config(qh::fuzz::text(data, size));
    if (!config) return 0;
    const std::string written = qh::write_app_config(*config);
    auto again = qh::read_app_config(written);
    qh::fuzz::require(again.has_value(), "written settings do not read back");
    qh::fuzz::require(qh::write_app_config(*again) == written, "settings change on a round trip");
    return 0;
}
