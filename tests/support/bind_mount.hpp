// A bind mount for the life of the object. The launcher runs as root in the test setup, so a
// mount that is refused is a failure of the test, never a reason to skip it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace qh::testing {

class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(target);
        mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_) {
            ADD_FAILURE() << "mount --bind " << source << " " << target << ": " << std::strerror(errno);
            return;
        }
        // Held open, so that the mount is found again after a folder above it was renamed.
        root_ = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0) ADD_FAILURE() << "open " << target << ": " << std::strerror(errno);
    }
    // Detached even while busy, so that the temporary folder's removal never reaches through it.
    ~BindMount() {
        if (!mounted_) return;
        const std::string at = root_ >= 0 ? "/proc/self/fd/" + std::to_string(root_) : target_.string();
        if (::umount2(at.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << target_ << ": " << std::strerror(errno);
        if (root_ >= 0) ::close(root_);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
    int root_ = -1;
};

// A tmpfs of `size` bytes for the life of the object: a small disk that fills up for real.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& target, std::uint64_t size) : target_(target) {
        std::filesystem::create_directories(target);
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        mounted_ = ::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) ADD_FAILURE() << "mount -t tmpfs -o " << options << " " << target << ": " << std::strerror(errno);
    }
    ~TmpfsMount() {
        if (mounted_ && ::umount2(target_.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << target_ << ": " << std::strerror(errno);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
};

}  // namespace qh::testing
