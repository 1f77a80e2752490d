/*
 * Turns the block counts of statvfs into bytes.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace qh {

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
    struct statvfs s{};
    while (::statvfs(path.c_str(), &s) != 0) {
        if (errno != EINTR) return fail(LauncherError::io_errno(errno));
    }
    // Counts are in f_frsize units, with f_bsize used when that is zero: 1000 blocks of 4096 make
    // 4096000 bytes.
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(s.f_bavail) * unit, static_cast<std::uint64_t>(s.f_blocks) * unit};
}

}  // namespace qh
