/*
 * Opens a folder once and then its entries relative to that descriptor, handing each back with its
 * metadata; failures come back as errno values.
 */
#include "platform/check_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/sys_detail.hpp"

namespace qh::platform {

std::expected<CheckReader, int> CheckReader::open(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return CheckReader(Fd(fd));
}

std::expected<OpenedForCheck, int> CheckReader::open_entry(const std::string& relative) const {
    int fd;
    do {
        // A signal can interrupt the open before it yields a descriptor, so EINTR means try again;
        // any other error goes to the caller.
        fd = ::openat(fd_.get(), relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    OpenedForCheck out{Fd(fd), {}};
    struct stat st{};
    // Asked of the descriptor, not the path, so the metadata belongs to the opened file even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    out.stat = file_stat_from(st);
    return out;
}

}  // namespace qh::platform
