#include "platform/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qh {

Result<std::string> read_whole_file(const std::filesystem::path& path, ReadMode mode) {
    const int flags = O_RDONLY | O_CLOEXEC | (mode == ReadMode::NonBlocking ? O_NONBLOCK : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(LauncherError::io_errno(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(LauncherError::io_errno(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace qh
