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
    // The file stays open, so that the flag is cleared even after the file was moved.
    explicit ImmutableFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        set = fd_ >= 0 && flip(true);
        if (!set) ADD_FAILURE() << "chattr +i " << path << ": " << std::strerror(errno);
    }
    ~ImmutableFile() {
        if (set) flip(false);
        if (fd_ >= 0) ::close(fd_);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool set = false;

private:
    bool flip(bool on) const {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }

    int fd_;
};

}  // namespace qh::testing
