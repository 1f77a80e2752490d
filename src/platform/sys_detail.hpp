// Helpers shared by the platform files that make the system calls themselves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"

namespace qh::platform {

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
