#include "install/fetchers.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <string_view>

#include "data/lock.hpp"
#include "data/paths.hpp"
#include "log/log.hpp"
#include "platform/file_writer.hpp"
#include "rt/threads.hpp"
#include "store/fetch.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = QH_TARGET("install::packaged");

// The fetch list shared by the fetchers. Each takes the first entry, in manifest order, whose
// object no other fetcher has in hand (looking a little way ahead; a repeated digest waits for
// the first to end, then finds it in the store). Objects' locks are striped over a few files,
// and a lock file is taken once for all the fetchers that need it at a time: the lock keeps
// other installs and repairs out, while this board keeps its own fetchers apart. The first failure is kept and stops the
// others at once, a transfer that waits for its next byte too; what they fetched stays in
// the store. The install's own cancellation is seen where it always was, at each object and
// each chunk. Objects are counted under the mutex, so the downloading events stay in order,
// and none follows a failure.
class FetchBoard {
public:
    struct Taken {
        const PackageFile* entry = nullptr;
        std::size_t lock_id = 0;
        bool locked = false;  // holds its share of the stripe's lock
        explicit operator bool() const { return entry != nullptr; }
    };

    FetchBoard(const ObjectFetch& job, const std::vector<const PackageFile*>& list, FetchProgress& progress)
        : list_(list), taken_(list.size(), false), progress_(progress), stop_(job.cancel.child()), store_(job.root, false),
          locks_(job.root), space_(store_dir(job.root), job.disk_space, "download") {}

    // The shard folders, opened once for every fetcher.
    StoreShards& store() { return store_; }
    // The disk's margin, kept by every fetcher together.
    platform::SpaceGuard& space() { return space_; }

    // Cancelled by the install's cancellation or by a failure; `halt` by a failure only.
    const CancelToken& stop() const { return stop_; }
    const CancelToken& halt() const { return halt_; }

    Taken take() {
        std::unique_lock hold(mutex_);
        for (;;) {
            if (failure_ || none_left()) {
                changed_.notify_all();
                return {};
            }
            const std::size_t end = std::min(list_.size(), first_ + kLookahead);
            for (std::size_t i = first_; i < end; ++i) {
                if (taken_[i] || in_hand_.contains(list_[i]->sha256)) continue;
                taken_[i] = true;
                in_hand_.insert(list_[i]->sha256);
                return {list_[i], lock_of(i)};
            }
            // Every entry near the front repeats an object in hand: wait for one to end.
            let_go_.wait(hold);
        }
    }
    // The stripe's lock, for `taken`: taken from the file when no fetcher of this board holds
    // it, else shared with the holders; waits while another install or repair has it.
    Status lock(Taken& taken) {
        Stripe& s = stripes_[taken.lock_id];
        std::unique_lock hold(mutex_);
        stripe_ready_.wait(hold, [&] { return !s.taking; });
        if (!s.file.is_open()) {
            s.taking = true;
            hold.unlock();
            auto file = locks_.exclusive(taken.entry->sha256);
            hold.lock();
            s.taking = false;
            stripe_ready_.notify_all();
            if (!file) return fail(std::move(file).error());
            s.file = std::move(*file);
        }
        ++s.users;
        taken.locked = true;
        return {};
    }
    void finished(const Taken& taken) {
        {
            std::lock_guard hold(mutex_);
            in_hand_.erase(taken.entry->sha256);
            if (taken.locked) {
                Stripe& s = stripes_[taken.lock_id];
                if (--s.users == 0) s.file = LockFile();
            }
        }
        let_go_.notify_all();
    }
    void counted(std::uint64_t size) {
        std::lock_guard hold(mutex_);
        if (!failure_) progress_.counted(size);
    }
    void answered_in(std::chrono::steady_clock::duration wait) {
        {
            std::lock_guard hold(mutex_);
            if (waits_.size() == kFirstFetchers) return;  // decided on already
            waits_.push_back(wait);
        }
        changed_.notify_all();
    }
    // The median wait of the first `n` (at most kFirstFetchers) answers on kept connections;
    // none when every entry was taken, or the fetch failed, before there were so many.
    std::optional<std::chrono::steady_clock::duration> first_answers(std::size_t n) {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [&] { return waits_.size() >= n || failure_ || none_left(); });
        if (waits_.size() < n || failure_ || none_left()) return std::nullopt;
        std::vector<std::chrono::steady_clock::duration> first(waits_.begin(), waits_.begin() + static_cast<std::ptrdiff_t>(n));
        std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n / 2), first.end());
        return first[n / 2];
    }
    void failed(LauncherError error) {
        {
            std::lock_guard hold(mutex_);
            if (failure_) return;  // a transfer this failure stopped
            failure_ = std::move(error);
        }
        halt_.cancel();
        stop_.cancel();
        changed_.notify_all();
    }
    Status outcome() {
        std::lock_guard hold(mutex_);
        if (failure_) return fail(std::move(*failure_));
        return {};
    }

private:
    // Far enough past repeated digests, short enough that a long list is never scanned whole.
    static constexpr std::size_t kLookahead = 4 * kMultiplexedFetchers;

    struct Stripe {
        LockFile file;        // open while any fetcher holds it
        unsigned users = 0;
        bool taking = false;  // a fetcher waits for the file's lock
    };

    bool none_left() {
        while (first_ < list_.size() && taken_[first_]) ++first_;
        return first_ == list_.size();
    }

    // Entry i's lock file, by its stripe.
    std::size_t lock_of(std::size_t i) const { return store_lock_stripe(list_[i]->sha256); }

    const std::vector<const PackageFile*>& list_;
    std::array<Stripe, kStoreLockStripes> stripes_{};
    std::unordered_set<std::string_view> in_hand_;  // digests taken and not yet finished
    std::vector<bool> taken_;
    FetchProgress& progress_;
    CancelToken stop_, halt_;
    std::mutex mutex_;
    std::condition_variable changed_, let_go_, stripe_ready_;
    std::vector<std::chrono::steady_clock::duration> waits_;  // answers on kept connections, as they came
    std::size_t first_ = 0;  // no entry before it is left
    std::optional<LauncherError> failure_;
    StoreShards store_;
    StoreObjectLocks locks_;
    platform::SpaceGuard space_;
};

// One missing object: under its lock, fetched unless another holder fetched it meanwhile.
// Runs on a fetcher thread, which may wait on the lock itself.
// `warm`: this fetcher has fetched before, so its answer's wait is not a connection's set-up;
// set once this fetch has been made.
Status fetch_object(const ObjectFetch& job, FetchBoard::Taken& taken, bool& warm, FetchBoard& board) {
    const PackageFile& entry = *taken.entry;
    StoreShards& store = board.store();
    const CancelToken& stop = board.stop();
    if (stop.is_cancelled()) return fail(LauncherError::cancelled());
    QH_TRY(board.lock(taken));
    if (stop.is_cancelled()) return fail(LauncherError::cancelled());  // stopped while it waited

    // Present as fetched, or written since (through a version's link) but still intact.
    const ObjectState state = store.state(entry.sha256, entry.size_bytes);
    bool present = state == ObjectState::Placed;
    if (state == ObjectState::Touched) {
        QH_TRY_ASSIGN(present, recheck_touched_object(job.root, entry.sha256));
    }
    if (present) {
        board.counted(entry.size_bytes);
        return {};
    }
    // The first progress report comes with the answer's head.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> answered;
    QH_TRY_ASSIGN(const auto shard, store.made_shard(entry.sha256));
    // Asked once the store's folders are there.
    QH_TRY(board.space().reserve(entry.size_bytes, entry.path));
    QH_TRY(fetch_into_shard(
        *shard, job.http, job.base_url, entry.sha256, entry.size_bytes, stop,
        [&](std::uint64_t, std::optional<std::uint64_t>) {
            if (!answered) answered = std::chrono::steady_clock::now();
        },
        job.stall_timeout, &board.halt()));
    board.counted(entry.size_bytes);
    if (warm && answered) board.answered_in(*answered - asked);
    warm = true;
    return {};
}

void run_fetcher(const ObjectFetch& job, FetchBoard& board) {
    bool warm = false;
    while (auto taken = board.take()) {
        auto r = fetch_object(job, taken, warm, board);
        board.finished(taken);
        if (!r) board.failed(std::move(r).error());
    }
}

// Starts up to `n` more fetchers at once: started one by one, the first ones' connection
// set-up would hold up the starting of the rest. Gives how many started.
std::size_t start_fetchers(const ObjectFetch& job, FetchBoard& board, std::size_t n, rt::Threads& into) {
    std::promise<void> start;
    const std::shared_future<void> started = start.get_future().share();
    std::size_t count = 0;
    for (; count < n; ++count) {
        const bool running = into.start([&job, &board, started] {
            started.wait();
            run_fetcher(job, board);
        });
        if (!running) break;  // fewer fetchers, the same result
    }
    start.set_value();
    return count;
}

}  // namespace

namespace {

// As many fetchers as the answers call for: kObjectFetchers, or over HTTP/2 as many as keep
// kBytesInFlight under way, between that and kMultiplexedFetchers; never more than objects.
std::size_t fetchers_for(const std::vector<const PackageFile*>& list, bool multiplexed) {
    std::size_t n = kObjectFetchers;
    if (multiplexed) {
        std::uint64_t bytes = 0;
        for (const PackageFile* f : list) bytes += f->size_bytes;
        const std::uint64_t mean = std::max<std::uint64_t>(1, bytes / list.size());
        n = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(kBytesInFlight / mean, kObjectFetchers, kMultiplexedFetchers));
    }
    return std::min(n, list.size());
}

std::uint64_t in_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The fetch list, several objects at a time. When answers are slow (a network's round trip,
// not this machine's work), more requests in flight are what speeds the install. The package
// manifest came from the same server: when its answer was clearly slow, every fetcher starts
// at once, and its protocol says how many requests the server's connections can carry. Otherwise a few start, and the rest follow when their answers on kept connections
// are slow. This thread is one of the fetchers.
Status fetch_missing(const ObjectFetch& job, const std::vector<const PackageFile*>& list, FetchProgress& progress,
                     ManifestAnswer manifest) {
    if (list.empty()) return {};
    FetchBoard board(job, list, progress);
    rt::Threads helpers;
    const std::size_t first = std::min<std::size_t>(kFirstFetchers, list.size());
    if (manifest.waited >= kSlowManifestAnswer) {
        const std::size_t all = fetchers_for(list, manifest.multiplexed);
        helpers.reserve(all);
        const std::size_t started = start_fetchers(job, board, all - 1, helpers);
        QH_DEBUG(kTarget, "packaged install: the package manifest's answer was slow, every fetcher starts",
                 log::num("wait_ms", in_ms(manifest.waited)), log::num("started", started),
                 log::boolean("multiplexed", manifest.multiplexed));
    } else if (first > 1 && start_fetchers(job, board, first - 1, helpers) > 0) {
        if (const auto wait = board.first_answers(first); wait && *wait >= kSlowAnswer) {
            const std::size_t all = fetchers_for(list, manifest.multiplexed);
            const std::size_t more = all - first;
            helpers.reserve(all);
            const std::size_t started = start_fetchers(job, board, more, helpers);
            QH_DEBUG(kTarget, "packaged install: answers are slow, more fetchers", log::num("wait_ms", in_ms(*wait)),
                     log::num("started", started), log::boolean("multiplexed", manifest.multiplexed));
        }
    }
    run_fetcher(job, board);
    helpers.join();
    return board.outcome();
}

}  // namespace qh
