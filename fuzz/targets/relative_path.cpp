// validate_relative_path: a path it passes joins to something strictly below the base.
#include "fuzz_support.hpp"
#include "data/paths.hpp"

// The harness aborts nothing on refused input: a path the rule rejects ends the run as a pass, so
// the checks below hold only for accepted paths.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view path = qh::fuzz::text(data, size);
    if (!qh::validate_relative_path(path)) return 0;
    qh::fuzz::require(path.find('\0') == std::string_view::npos, "a NUL passed the rule");
    for (const auto& c : qh::relative_path_components(path)) {
        qh::fuzz::require(!c.empty() && c != "." && c != "..", "a special component passed the rule");
        qh::fuzz::require(c.find('/') == std::string::npos && c.find('\\') == std::string::npos, "a separator in a component");
    }
    const std::filesystem::path base = "/base";
    // Normalising is purely lexical, so /base need not exist. An accepted "a/b" gives rel "a/b"; a
    // path that climbed out would give one starting with "..".
    const auto joined = qh::join_relative(base, path).lexically_normal();
    const auto rel = joined.lexically_relative(base);
    qh::fuzz::require(!rel.empty() && *rel.begin() != "..", "a passed path escapes its base");
    return 0;
}
