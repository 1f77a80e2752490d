// Hands the allocator's free memory back to the system: the pages of freed blocks in every
// malloc arena, not only the top of the main heap that the allocator trims on its own.
#pragma once

namespace qh::platform {

void return_free_heap();

}  // namespace qh::platform
