// Hands the allocator's free memory back to the system: the pages of freed blocks in every
// malloc arena, not only the top of the main heap that the allocator trims on its own.
#pragma once

#include <cstddef>

namespace qh::platform {

void return_free_heap();

// Maps the whole pages of a block that is about to be filled, in one call: each page's first
// touch is a fault of its own otherwise, a costly one on a virtual machine. Best effort.
void populate(void* block, std::size_t size);

}  // namespace qh::platform
