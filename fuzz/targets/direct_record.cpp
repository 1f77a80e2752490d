// The records read straight from the text against the same records read through the tree:
// every input must end alike both ways, the same record or the same message.
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "data/app_config.hpp"
#include "fuzz_support.hpp"
#include "install/record.hpp"
#include "release/manifest.hpp"
#include "servers/discovery.hpp"
#include "servers/server_status.hpp"

namespace {

template <class T>
bool same(const T& a, const T& b) {
    if constexpr (requires { a == b; }) {
        return a == b;
    } else {
        // Every field is written, and every text read is well-formed UTF-8, so the compact
        // form tells records apart.
        return qh::json::dump_compact(a) == qh::json::dump_compact(b);
    }
}

template <class T>
void agree(std::string_view text) {
    const auto tree = qh::json::parse_tree<T>(text);
    const auto direct = qh::json::parse_direct<T>(text);
    if (direct) {
        qh::fuzz::require(tree.has_value(), "the direct reader takes a text that the tree refuses");
        qh::fuzz::require(same(*direct, *tree), "the direct reader reads another record than the tree");
    }
    const auto got = qh::json::parse<T>(text);
    qh::fuzz::require(got.has_value() == tree.has_value(), "the readers disagree on whether a text is a record");
    if (tree) {
        qh::fuzz::require(same(*got, *tree), "the readers read different records");
    } else {
        qh::fuzz::require(got.error().message == tree.error().message, "the readers word an error differently");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = qh::fuzz::text(data, size);
    agree<qh::PackageManifest>(text);
    agree<qh::InstallRecord>(text);
    agree<qh::AppConfig>(text);
    agree<qh::Manifest>(text);
    agree<qh::DiscoveryRecord>(text);
    agree<qh::ServerStatus>(text);
    return 0;
}
