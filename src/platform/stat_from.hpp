// The launcher's view of a struct stat, shared by the platform files that call stat(2).
#pragma once

#include <sys/stat.h>

#include "platform/files.hpp"

namespace qh::platform {

FileStat file_stat_from(const struct stat& st);

}  // namespace qh::platform
