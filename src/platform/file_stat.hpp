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
    std::int64_t modified_ns = 0;  // last data change, since the Unix epoch
    std::int64_t changed_ns = 0;   // last change of data or metadata (links, mode, times)
    std::uint32_t owner = 0;       // user id
    std::uint32_t mode = 0;        // permission bits (07777)
};

}  // namespace qh::platform
