// The zip entry walk: central directory, local headers, names, Stored and Deflate data.
#include "archive_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    qh::fuzz::walk_archive(data, size, &qh::extract_zip);
    return 0;
}
