// The 7z entry walk: the header's coder check, then libarchive's reader under our rules.
#include "archive_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    qh::fuzz::walk_archive(data, size, &qh::extract_7z);
    return 0;
}
