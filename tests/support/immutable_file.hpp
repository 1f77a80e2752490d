// A file made immutable (chattr +i) for the life of the object: not even root can remove it.
// Refused (a file system without the flag, no rights) is a failure of the test, never a skip.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qh::testing {

class ImmutableFile {
public:
    explicit ImmutableFile(const std::filesystem::path& path) : path_(path) {
        set = flip(true);
        if (!set) ADD_FAILURE() << "chattr +i " << path << ": " << std::strerror(errno);
    }
    ~ImmutableFile() {
        if (set) flip(false);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool set = false;

private:
    bool flip(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int err = errno;
        ::close(fd);
        errno = err;
        return ok;
    }

    std::filesystem::path path_;
};

}  // namespace qh::testing
