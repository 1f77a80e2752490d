// The cached total size of versions, store and downloads, each file counted once however
// many hard links it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "data/lock.hpp"

namespace qh {

// The state object `dataSize`.
struct DataSizeCache {
    RecoverableMutex mutex;
    std::optional<std::uint64_t> value;
    // Bumped by every clear: a walk that began before a clear must not store its total.
    std::uint64_t generation = 0;
};

// Empties the cache (install, repair and delete call this).
void clear_data_size(DataSizeCache& cache);

// The cached total, or a fresh walk whose total is stored unless the cache was cleared
// while it ran.
// `after_walk` runs between the walk and the store (tests use it to clear meanwhile).
std::uint64_t data_size_cached(DataSizeCache& cache, const std::filesystem::path& root,
                               const std::function<void()>& after_walk = {});

using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // (device, inode)

// Adds the size of every file below `folder` whose key is not yet in `seen`. Reads only
// folder entries and their metadata: no file is opened and no link is followed.
void dir_size_unique(const std::filesystem::path& folder, std::set<FileKey>& seen, std::uint64_t& total);

}  // namespace qh
