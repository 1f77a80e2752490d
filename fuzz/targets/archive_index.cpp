// The unpacked size read from a remote archive's index: the input is the archive as the host
// serves it. Every range asked for lies within the file, and an index never asks for more
// than a few ranges.
#include <optional>
#include <string>

#include "archive/index_size.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    int fetches = 0;
    qh::RangeFetch fetch = [&](std::uint64_t first, std::uint64_t length) -> qh::Result<std::optional<std::string>> {
        ++fetches;
        qh::fuzz::require(length > 0 && first <= bytes.size() && length <= bytes.size() - first, "a range within the file");
        return std::optional<std::string>(bytes.substr(first, length));
    };
    (void)qh::unpacked_size_from_index(bytes.size(), fetch);
    qh::fuzz::require(fetches <= 6, "a few ranges at most");
    return 0;
}
