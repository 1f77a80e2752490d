/*
 * Reads a regular file in chunks, refusing it once its bytes would pass the cap. The descriptor is
 * a plain int, so each return after a successful open must close it first. Where a system call
 * failed, errno is saved before close can overwrite it.
 */
#include "platform/read_limited.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qh {

Result<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap) {
    // O_NONBLOCK lets the open of a FIFO return without a writer, so that fstat can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(LauncherError::io_errno(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(LauncherError::io_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(LauncherError::io_message(fmt::format("{} is not a regular file", path.string())));
    }
    std::string out;
    char buf[64 * 1024];
    // With the default cap of 1048576, sixteen full chunks fit exactly; one more byte is refused.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(LauncherError::io_errno(err));
        }
        if (n == 0) break;
        // The size can grow while reading: the cap holds for the bytes read, not the stat.
        if (out.size() + static_cast<std::size_t>(n) > cap) {
            ::close(fd);
            return fail(LauncherError::io_message(fmt::format("{} is larger than {} bytes", path.string(), cap)));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace qh
