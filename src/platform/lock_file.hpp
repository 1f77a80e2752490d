// Whole-file advisory locks on Linux. flock locks belong to the open file description, so two
// descriptors opened separately conflict even inside one process, as they must; fcntl record
// locks would not (they are per process).
#pragma once

#include <filesystem>

namespace qh::platform {

enum class LockMode { Shared, Exclusive };

// Opens (creating when missing, never truncating) a lock file for reading and writing,
// close-on-exec. Returns the descriptor, or -errno.
int open_lock_fd(const std::filesystem::path& path);
// Locks the whole file. `wait` false fails at once when the lock is held elsewhere.
// Returns 0 or an errno value.
int lock_fd(int fd, LockMode mode, bool wait);
// Unlocks the whole file; errors are ignored.
void unlock_fd(int fd);
void close_fd(int fd);

}  // namespace qh::platform
