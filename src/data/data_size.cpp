#include "data/data_size.hpp"

#include "platform/fd.hpp"

namespace qh {
void clear_data_size(DataSizeCache& cache) {
    auto guard = lock_or_recover(cache.mutex);
    cache.value.reset();
    ++cache.generation;
}

void dir_size_unique(const std::filesystem::path& folder, std::set<FileKey>& seen, std::uint64_t& total) {
    // The three top folders may themselves be links; what lies below them is never followed.
    platform::walk_files_below(folder, [&](const platform::FileStat& st) {
        // Only a file with several names can be met twice.
        if (st.links < 2 || seen.emplace(st.device, st.inode).second) total += st.size;
    });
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
    for (const char* sub : {"versions", "store", "downloads"}) dir_size_unique(root / sub, seen, total);
    if (after_walk) after_walk();
    auto guard = lock_or_recover(cache.mutex);
    if (cache.generation == generation) cache.value = total;
    return total;
}

}  // namespace qh
