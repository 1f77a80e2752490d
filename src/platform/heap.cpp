/*
 * Returns freed heap pages to the system, and faults in a block's pages ahead of use where
 * MADV_POPULATE_WRITE is defined.
 */
#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qh::platform {

void return_free_heap() { malloc_trim(0); }

void populate(void* block, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, leaving whole pages: with 4096-byte pages, 10000 bytes
    // at 5000 give 8192 to 12288.
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace qh::platform
