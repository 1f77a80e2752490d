/*
 * Adds up the file sizes under a data root and keeps the sum until it is cleared. A request
 * returns the stored value or walks the top folders with the mutex released, so other callers are
 * not blocked meanwhile. A generation number taken before the walk decides whether its result may
 * be stored.
 */
#include "install/data_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qh {
namespace {

// Owns dir_fd: closedir releases it, or the explicit close when fdopendir fails. Entries that
// cannot be examined or opened are passed over, leaving the total short instead of failing.
void walk(int dir_fd, std::set<FileKey>& seen, std::uint64_t& total) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;  // neither entered nor counted
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) walk(child, seen, total);
            continue;
        }
        // Only a file with several names can be met twice.
        if (st.st_nlink < 2 ||
            seen.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)).second)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
}

}  // namespace

void clear_data_size(DataSizeCache& cache) {
    auto guard = lock_or_recover(cache.mutex);
    cache.value.reset();
    // Bumped even when nothing was cached, because a walk under way must not store its total.
    ++cache.generation;
}

void dir_size_unique(const std::filesystem::path& folder, std::set<FileKey>& seen, std::uint64_t& total) {
    // The three top folders may themselves be links; what lies below them is never followed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk(fd, seen, total);
}

std::uint64_t data_size_cached(DataSizeCache& cache, const std::filesystem::path& root,
                               const std::function<void()>& after_walk) {
    std::uint64_t generation = 0;
    {
        auto guard = lock_or_recover(cache.mutex);
        if (cache.value) return *cache.value;
        generation = cache.generation;
    }
    std::set<FileKey> seen;
    std::uint64_t total = 0;
    // One set serves all three folders, so a file hard-linked from two of them is counted once.
    for (const char* sub : {"versions", "store", "downloads"}) dir_size_unique(root / sub, seen, total);
    if (after_walk) after_walk();
    auto guard = lock_or_recover(cache.mutex);
    if (cache.generation == generation) cache.value = total;
    return total;
}

}  // namespace qh
