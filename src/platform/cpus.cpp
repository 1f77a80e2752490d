/*
 * Counts the CPUs in the calling thread's affinity mask, with the machine's count as fallback and
 * 1 as the floor, and offers the same count under a caller's cap.
 */
#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qh::platform {

unsigned usable_cpus() {
    // The kernel's mask may be wider than cpu_set_t's 1024 bits: grow until it fits.
    for (int bits = 1024; bits <= (1 << 20); bits *= 2) {
        cpu_set_t* set = CPU_ALLOC(bits);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(bits);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        // Kept before CPU_FREE, which may change errno. EINVAL means the mask was too small: with
        // a 4096-bit kernel mask, 1024 and 2048 fail and 4096 succeeds.
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(std::max(1, count));
        if (err != EINVAL) break;
    }
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned usable_cpus(unsigned at_most) { return std::min(usable_cpus(), std::max(1u, at_most)); }

}  // namespace qh::platform
