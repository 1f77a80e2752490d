#include "data/independent_paths.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "data/paths.hpp"
#include "rt/worker_group.hpp"

namespace qh {
namespace {

// The files' paths by their text, filled from several threads at once: an open-addressed
// table of entry numbers, where a slot once taken never changes.
class PathTable {
public:
    explicit PathTable(std::size_t n) : slots_(std::bit_ceil(std::max<std::size_t>(2 * n, 16))) {}

    // Adds entry `i` under `path`; false when an entry of the same path is there already.
    bool insert(std::span<const std::string_view> paths, std::uint32_t i, std::string_view path) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            std::uint32_t held = slots_[at].load(std::memory_order_acquire);
            while (held == 0) {
                if (slots_[at].compare_exchange_weak(held, i + 1, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
                    return true;
            }
            if (paths[held - 1] == path) return false;
        }
    }
    // Once every entry is in.
    bool contains(std::span<const std::string_view> paths, std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            const std::uint32_t held = slots_[at].load(std::memory_order_relaxed);
            if (held == 0) return false;
            if (paths[held - 1] == path) return true;
        }
    }

private:
    std::vector<std::atomic<std::uint32_t>> slots_;
};

}  // namespace

// For a large version this would otherwise be the one step of the link that runs alone.
bool paths_independent(std::span<const std::string_view> files, std::span<const std::string_view> folders) {
    constexpr std::size_t kStretch = 1024;
    const std::size_t n = files.size();
    const std::size_t all = n + folders.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;  // in order, then
    std::vector<std::string_view> joined(n);
    PathTable table(n);
    std::mutex rewriting;
    std::deque<std::string> rewritten;  // stable, for the views into it
    const auto plain = [&](std::string_view path) {
        if (plain_relative_path(path)) return path;
        std::string r = plain_relative_form(path);
        std::lock_guard hold(rewriting);
        return std::string_view(rewritten.emplace_back(std::move(r)));
    };
    // Two entries that meet end a pass as its failure.
    auto meet = [](rt::Worker& w, std::size_t i) { w.failed(i, LauncherError::other("entries meet")); };
    const std::size_t workers = rt::workers_for(all, kStretch);

    // Each file's path in its plain form, into the table.
    rt::WorkerGroup paths(n, kStretch, workers);
    Status unique = paths.run([&](rt::Worker& w) {
        while (const auto s = w.next()) {
            for (std::size_t i = s->begin; i < s->end; ++i) {
                const std::string_view path = plain(files[i]);
                joined[i] = path;
                if (!table.insert(joined, static_cast<std::uint32_t>(i), path)) return meet(w, i);
            }
        }
    });
    if (!unique) return false;

    // No file where an entry needs a folder, nor where a folder entry stands. A folder's
    // entries mostly come one after another, so a folder just looked at is not looked at again.
    rt::WorkerGroup apart_group(all, kStretch, workers);
    Status apart = apart_group.run([&](rt::Worker& w) {
        while (const auto s = w.next()) {
            std::string_view checked;
            for (std::size_t i = s->begin; i < s->end; ++i) {
                std::string_view folder;
                if (i < n) {
                    const std::string_view path = joined[i];
                    const std::size_t last = path.rfind('/');
                    if (last == std::string_view::npos) continue;
                    folder = path.substr(0, last);
                } else {
                    folder = plain(folders[i - n]);
                    if (folder.empty()) continue;
                }
                if (folder == checked) continue;
                for (std::size_t slash = folder.find('/');; slash = folder.find('/', slash + 1)) {
                    if (table.contains(joined, folder.substr(0, slash))) return meet(w, i);
                    if (slash == std::string_view::npos) break;
                }
                checked = folder;
            }
        }
    });
    return static_cast<bool>(apart);
}

}  // namespace qh
