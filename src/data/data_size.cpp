#include "data/data_size.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/fd.hpp"
#include "rt/worker_group.hpp"

namespace qh {
namespace fs = std::filesystem;

void clear_data_size(DataSizeCache& cache) {
    auto guard = lock_or_recover(cache.mutex);
    cache.value.reset();
    ++cache.generation;
}

namespace {

// Folders to walk side by side: enough that no worker is left with a large share.
constexpr std::size_t kFoldersPerWorker = 16;

// What a walk met: the bytes of files with one name, and the files with several names by
// their key, which only the whole walk can count once.
struct Tally {
    std::uint64_t single = 0;
    std::vector<std::pair<FileKey, std::uint64_t>> shared;

    void add(const platform::FileStat& st) {
        if (st.links < 2) single += st.size;
        else shared.push_back({{st.device, st.inode}, st.size});
    }
};

}  // namespace

void dir_size_unique(const fs::path& folder, std::set<FileKey>& seen, std::uint64_t& total) {
    // The three top folders may themselves be links; what lies below them is never followed.
    platform::walk_files_below(folder, [&](const platform::FileStat& st) {
        // Only a file with several names can be met twice.
        if (st.links < 2 || seen.emplace(st.device, st.inode).second) total += st.size;
    });
}

std::uint64_t data_size_cached(DataSizeCache& cache, const fs::path& root, const std::function<void()>& after_walk) {
    std::uint64_t generation = 0;
    {
        auto guard = lock_or_recover(cache.mutex);
        if (cache.value) return *cache.value;
        generation = cache.generation;
    }
    // The top levels are read here, breadth first, until there are folders enough to share
    // out; each worker then walks whole folders below them. The three top folders may
    // themselves be links; what lies below them is never followed.
    Tally tally;
    std::vector<fs::path> frontier;
    for (const char* sub : {"versions", "store", "downloads"}) {
        auto level = platform::read_folder_level(root / sub, true);
        for (const auto& st : level.files) tally.add(st);
        for (auto& name : level.folders) frontier.push_back(root / sub / name);
    }
    const std::size_t workers = rt::workers_for(frontier.size() * kFoldersPerWorker, 1);
    for (int depth = 0; depth < 3 && !frontier.empty() && frontier.size() < workers * kFoldersPerWorker; ++depth) {
        std::vector<fs::path> next;
        for (const auto& folder : frontier) {
            auto level = platform::read_folder_level(folder, false);
            for (const auto& st : level.files) tally.add(st);
            for (auto& name : level.folders) next.push_back(folder / name);
        }
        frontier = std::move(next);
    }
    std::mutex merge;
    rt::WorkerGroup group(frontier.size(), 1, std::min(workers, frontier.size()));
    (void)group.run([&](rt::Worker& worker) {
        Tally mine;
        while (auto stretch = worker.next()) {
            for (std::size_t i = stretch->begin; i < stretch->end; ++i) {
                platform::walk_files_below(frontier[i], [&](const platform::FileStat& st) { mine.add(st); }, false);
            }
        }
        std::lock_guard lock(merge);
        tally.single += mine.single;
        tally.shared.insert(tally.shared.end(), mine.shared.begin(), mine.shared.end());
    });
    std::uint64_t total = tally.single;
    std::sort(tally.shared.begin(), tally.shared.end());
    for (std::size_t i = 0; i < tally.shared.size(); ++i) {
        if (i == 0 || tally.shared[i].first != tally.shared[i - 1].first) total += tally.shared[i].second;
    }
    if (after_walk) after_walk();
    auto guard = lock_or_recover(cache.mutex);
    if (cache.generation == generation) cache.value = total;
    return total;
}

}  // namespace qh
