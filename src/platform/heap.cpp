#include "platform/heap.hpp"

#include <malloc.h>

namespace qh::platform {

void return_free_heap() { malloc_trim(0); }

}  // namespace qh::platform
