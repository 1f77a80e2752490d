// The reader of a dedicated server's GET /status body: an accepted status writes back in a
// form that reads again as the same status, players included.
#include "fuzz_support.hpp"
#include "servers/server_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto status = qh::json::parse<qh::ServerStatus>(qh::fuzz::text(data, size));
    if (!status) return 0;
    const std::string written = qh::json::dump_compact(*status);
    auto again = qh::json::parse<qh::ServerStatus>(written);
    qh::fuzz::require(again.has_value(), "a written server status does not read back");
    qh::fuzz::require(*again == *status, "a server status changes on a round trip");
    qh::fuzz::require(qh::json::dump_compact(*again) == written, "a server status writes differently the second time");
    return 0;
}
