#include "install/link.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "data/independent_paths.hpp"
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
        QH_TRY_ASSIGN(auto lock, locks_.exclusive(sha));
        held_.emplace(std::move(lock));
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

}  // namespace

Status link_staging_files(const LinkJob& job) {
    auto staging = platform::Folder::open_within(job.staging, {});
    if (!staging) return fail(LauncherError::io_errno(staging.error()));
    StoreShards shards(job.root, false);
    StoreObjectLocks locks(job.root);
    std::atomic<std::uint64_t> placed{0};
    const auto count = [&] {
        const std::uint64_t now = placed.fetch_add(1, std::memory_order_relaxed) + 1;
        if (job.progress) job.progress(now);
    };

    // Each link is a few small calls, so a large version links on every usable core; the
    // first failure in manifest order is the answer.
    const std::size_t n = job.files.size();
    const std::size_t workers = rt::workers_for(n, 512);
    const auto independent = [&] {
        std::vector<std::string_view> paths;
        paths.reserve(n);
        for (const auto& f : job.files) paths.push_back(f.path);
        return paths_independent(paths);
    };
    if (workers <= 1 || !independent()) {
        StorePlacer placer(shards, *staging);
        StripeHold hold(locks);
        for (const auto& f : job.files) {
            QH_TRY(link_one(placer, hold, f.path, f.sha256));
            count();
        }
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
                else
                    count();
            }
            hold.release();
        }
    });
}

}  // namespace qh
