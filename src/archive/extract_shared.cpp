#include "archive/extract_shared.hpp"

#include <algorithm>

#include "platform/cpus.hpp"

namespace qh::extract_detail {

Result<FileWriter> entry_file(const WriteFolder& writer, const std::vector<std::string>& components, const std::string& name,
                              SpaceGuard* space, std::optional<std::uint64_t> size) {
    return FileWriter::create(writer, components, name, {.mode = kFileMode, .expected_end = size, .space = space});
}

unsigned cores_up_to_8() { return std::clamp(platform::usable_cpus(), 1u, 8u); }

std::string joined_components(const std::vector<std::string>& components, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) key += '/';
        key += components[i];
    }
    return key;
}

bool paths_independent(const std::vector<const std::vector<std::string>*>& files, std::set<std::string> folders) {
    std::set<std::string> seen;
    for (const auto* c : files) {
        if (!seen.insert(joined_components(*c, c->size())).second) return false;
        for (std::size_t n = 1; n < c->size(); ++n) folders.insert(joined_components(*c, n));
    }
    for (const auto& f : seen)
        if (folders.contains(f)) return false;
    return true;
}

}  // namespace qh::extract_detail
