#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_detail.hpp"

namespace qh::platform {

int open_lock_fd(const std::filesystem::path& path) {
    const int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
}

int lock_fd(int fd, LockMode mode, bool wait) {
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void unlock_fd(int fd) { (void)::flock(fd, LOCK_UN); }

// Never retried on EINTR: on Linux the descriptor is gone whatever close returns.
void close_fd(int fd) { (void)::close(fd); }

}  // namespace qh::platform
