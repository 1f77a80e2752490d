// Helpers shared by the platform files that make the system calls themselves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace qh::platform {

// Calls `on_end` on the exit waiter's thread once the process behind `pidfd` has ended, without
// reaping it; takes the descriptor. False (the descriptor closed) when it cannot be watched.
bool watch_pidfd_end(pid_t pid, int pidfd, std::function<void()> on_end);

// The Wine prefix the live process runs in (its WINEPREFIX), if any.
std::optional<std::string> wine_prefix_of(int pid);

// After a Windows program of the prefix has ended: Wine's helpers that stay once no program
// runs there are ended (on a thread of its own, after a grace time).
void tidy_wine_prefix_later(std::string prefix);

// The launcher's view of a struct stat.
FileStat file_stat_from(const struct stat& st);

// open(2) and openat(2), retried when a signal interrupts them; -1 with errno on failure.
inline int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

inline int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace qh::platform
