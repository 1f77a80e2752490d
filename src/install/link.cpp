#include "install/link.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "data/lock.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "rt/worker_group.hpp"
#include "store/store.hpp"

namespace qh {
namespace {

LauncherError placing_error(const std::string& path, const std::string& sha, const LauncherError& error) {
    return LauncherError::io_message(fmt::format("cannot place {} from store object {}: {}", path, sha, error.text()));
}

// The object lock of one stripe, held across a run of entries that share it and given up
// before another is taken: a linker never waits while it holds one. Under the lock its
// fetchers hold, a repair that removes and fetches an object again is waited for, never
// linked half way.
class StripeHold {
public:
    explicit StripeHold(StoreObjectLocks& locks) : locks_(locks) {}
    ~StripeHold() { release(); }

    Status take(const std::string& sha) {
        const unsigned stripe = store_lock_stripe(sha);
        if (held_ && stripe_ == stripe) return {};
        release();
        auto lock = locks_.exclusive(sha);
        if (!lock) return fail(std::move(lock).error());
        held_.emplace(std::move(*lock));
        stripe_ = stripe;
        return {};
    }
    void release() {
        if (held_) release_lock_file(std::move(*held_));
        held_.reset();
    }

private:
    StoreObjectLocks& locks_;
    std::optional<LockFile> held_;
    unsigned stripe_ = 0;
};

Status link_one(StorePlacer& placer, StripeHold& hold, const std::string& path, const std::string& sha) {
    QH_TRY(hold.take(sha));
    if (Status placed = placer.place(sha, path); !placed) return fail(placing_error(path, sha, placed.error()));
    return {};
}

// The entries' paths by their text, filled from several threads at once: an open-addressed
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

// Paths in the plain form (components joined by single slashes) are looked at in place; only
// others are rewritten into it. Spread over the cores: for a large version this would
// otherwise be the one step of the link that runs alone.
bool links_independent(std::span<const PackageFile> files) {
    constexpr std::size_t kStretch = 1024;
    const std::size_t n = files.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;  // in order, then
    std::vector<std::string_view> joined(n);
    PathTable table(n);
    std::mutex rewriting;
    std::deque<std::string> rewritten;  // stable, for the views into it
    // Two entries that meet end a pass as its failure.
    auto meet = [](rt::Worker& w, std::size_t i) { w.failed(i, LauncherError::other("entries meet")); };
    const std::size_t workers = rt::workers_for(n, kStretch);

    // Each path in its plain form, into the table.
    rt::WorkerGroup paths(n, kStretch, workers);
    Status unique = paths.run([&](rt::Worker& w) {
        while (const auto s = w.next()) {
            for (std::size_t i = s->begin; i < s->end; ++i) {
                std::string_view path = files[i].path;
                if (!plain_relative_path(path)) {
                    std::string r = plain_relative_form(path);
                    std::lock_guard hold(rewriting);
                    path = rewritten.emplace_back(std::move(r));
                }
                joined[i] = path;
                if (!table.insert(joined, static_cast<std::uint32_t>(i), path)) return meet(w, i);
            }
        }
    });
    if (!unique) return false;

    // No file where an entry needs a folder. A folder's entries mostly come one after another,
    // so a folder just looked at is not looked at again.
    rt::WorkerGroup folders(n, kStretch, workers);
    Status apart = folders.run([&](rt::Worker& w) {
        while (const auto s = w.next()) {
            std::string_view checked;
            for (std::size_t i = s->begin; i < s->end; ++i) {
                const std::string_view path = joined[i];
                const std::size_t last = path.rfind('/');
                if (last == std::string_view::npos) continue;
                const std::string_view folder = path.substr(0, last);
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

Status link_staging_files(const LinkJob& job) {
    auto staging = platform::Folder::open_within(job.staging, {});
    if (!staging) return fail(LauncherError::io_errno(staging.error()));
    StoreShards shards(job.root, false);
    StoreObjectLocks locks(job.root);

    // Each link is a few small calls, so a large version links on every usable core; the
    // first failure in manifest order is the answer.
    const std::size_t n = job.files.size();
    const std::size_t workers = rt::workers_for(n, 512);
    if (workers <= 1 || !links_independent(job.files)) {
        StorePlacer placer(shards, *staging);
        StripeHold hold(locks);
        for (const auto& f : job.files) QH_TRY(link_one(placer, hold, f.path, f.sha256));
        return {};
    }

    // Each worker takes a stretch of entries in manifest order, so that it links into a few
    // folders of its own, and links the stretch stripe by stripe, under one lock each.
    const std::size_t stretch = std::clamp<std::size_t>(n / (workers * 4), 256, 4096);
    rt::WorkerGroup group(n, stretch, workers);
    return group.run([&](rt::Worker& w) {
        StorePlacer placer(shards, *staging);
        StripeHold hold(locks);
        std::vector<std::pair<unsigned, std::size_t>> order;  // (stripe, index)
        while (const auto s = w.next()) {
            // Each stretch starts at another stripe, so that the workers do not queue up on
            // one lock after another in step.
            const unsigned turn = static_cast<unsigned>(s->begin / stretch * 97 % kStoreLockStripes);
            order.clear();
            for (std::size_t i = s->begin; i < s->end; ++i)
                order.emplace_back((store_lock_stripe(job.files[i].sha256) + kStoreLockStripes - turn) % kStoreLockStripes,
                                   i);
            std::sort(order.begin(), order.end());
            for (const auto& [stripe, i] : order) {
                if (!w.wanted(i)) continue;  // a later entry than a failure: never the answer
                if (Status r = link_one(placer, hold, job.files[i].path, job.files[i].sha256); !r)
                    w.failed(i, std::move(r).error());
            }
            hold.release();
        }
    });
}

}  // namespace qh
