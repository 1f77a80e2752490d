// How many CPUs the calling thread may run on: its affinity mask, which taskset, a cpuset
// cgroup or a container narrows, rather than the machine's count. Worker pools are sized by it.
#pragma once

namespace qh::platform {

// At least 1. Falls back to the machine's count when the mask cannot be read.
unsigned usable_cpus();
// usable_cpus, never more than `at_most` (taken as 1 when 0): the one clamp worker pools use.
unsigned usable_cpus(unsigned at_most);

}  // namespace qh::platform
