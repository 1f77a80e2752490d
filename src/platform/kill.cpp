/*
 * Sends SIGKILL to one process and returns failures as system error codes.
 */
#include "platform/kill.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>

namespace qh::platform {

std::error_code kill_process(std::uint64_t pid) {
    // Unchecked, 4294967295 would become -1 in the cast, which addresses every process the caller
    // may signal.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return {EINVAL, std::system_category()};
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace qh::platform
