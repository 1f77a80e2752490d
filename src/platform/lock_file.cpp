/*
 * Opens a lock file and takes or releases a flock lock on its descriptor, so the lock ends at the
 * latest when the last copy of that descriptor closes.
 */
#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/sys_detail.hpp"

namespace qh::platform {

Opened open_lock_fd(const std::filesystem::path& path, unsigned mode, bool follow_link) {
    Fd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW),
                     static_cast<mode_t>(mode)));
    if (!fd.ok()) return std::unexpected(errno);
    return fd;
}

int lock_fd(int fd, LockMode mode, bool wait) {
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
        // A signal handler can interrupt a blocking wait; only that case tries again.
        if (errno != EINTR) return errno;
    }
    return 0;
}

void unlock_fd(int fd) { (void)::flock(fd, LOCK_UN); }

}  // namespace qh::platform
