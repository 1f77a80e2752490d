// Free and total space of the file system that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace qh {

struct DiskSpace {
    std::uint64_t available = 0;  // bytes an unprivileged writer may still use
    std::uint64_t total = 0;
};

Result<DiskSpace> disk_space(const std::filesystem::path& path);

}  // namespace qh
