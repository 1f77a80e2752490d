// Whole-file advisory locks on Linux. flock locks belong to the open file description, so two
// descriptors opened separately conflict even inside one process, as they must; fcntl record
// locks would not (they are per process).
#pragma once

#include <filesystem>

#include "platform/fd.hpp"

namespace qh::platform {

enum class LockMode { Shared, Exclusive };

// Opens (creating when missing, never truncating) a lock file for reading and writing,
// close-on-exec, with `mode` for a file it creates; `follow_link` false refuses a link at
// the path (ELOOP). Failures are errno values.
Opened open_lock_fd(const std::filesystem::path& path, unsigned mode = 0644, bool follow_link = true);
// Locks the whole file. `wait` false fails at once (EWOULDBLOCK) when the lock is held
// elsewhere. Returns 0 or an errno value.
int lock_fd(int fd, LockMode mode, bool wait);
// Unlocks the whole file; errors are ignored.
void unlock_fd(int fd);

}  // namespace qh::platform
