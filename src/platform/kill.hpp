// Forced end of a process by id, for servers whose admin interface cannot be used.
#pragma once

#include <cstdint>
#include <system_error>

namespace qh::platform {

// SIGKILL to the one process `pid` (not its group). Ids outside 1..INT_MAX are refused with
// EINVAL before any system call: 0 and negative values would address process groups.
std::error_code kill_process(std::uint64_t pid);

}  // namespace qh::platform
