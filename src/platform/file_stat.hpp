// What the launcher reads of a file's metadata, shared by the path-based and the
// descriptor-based helpers.
#pragma once

#include <cstdint>

namespace qh::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileStat {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

}  // namespace qh::platform
