// A bind mount for the life of the object. The launcher runs as root in the test setup, so a
// mount that is refused is a failure of the test, never a reason to skip it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qh::testing {

class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(target);
        mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_)
            ADD_FAILURE() << "mount --bind " << source << " " << target << ": " << std::strerror(errno);
    }
    // Detached even while busy, so that the temporary folder's removal never reaches through it.
    ~BindMount() {
        if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
};

}  // namespace qh::testing
