// One way to spread a list of independent items over the cores: a group of workers that take
// stretches of the list in input order, each carrying the caller's log spans. The answer is
// the failure of the earliest item in input order, whichever worker met it first in time; once
// a failure is known no stretch after it starts and workers skip the items after it. A worker
// that throws fails its item instead of ending the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.hpp"

namespace qh::rt {

// Workers for `items` pieces of work, `per_worker` at least for each, on the cores the process
// may use, never more than `cap`. At least 1.
std::size_t workers_for(std::size_t items, std::size_t per_worker, unsigned cap = 8);

class WorkerGroup;

// What one worker sees of its group.
class Worker {
public:
    struct Stretch {
        std::size_t begin = 0, end = 0;
    };
    // The next stretch of items in input order; none once the list is taken or a failure before
    // the stretch is known.
    std::optional<Stretch> next();
    // False once an item before `i` has failed: `i` can no longer be the answer.
    bool wanted(std::size_t i) const;
    // Item `i` failed; the group keeps the earliest in input order.
    void failed(std::size_t i, LauncherError error);

private:
    friend class WorkerGroup;
    explicit Worker(WorkerGroup& group) : group_(group) {}
    WorkerGroup& group_;
    std::size_t current_ = 0;  // first item of the stretch in hand, for a throw
};

class WorkerGroup {
public:
    // `items` items handed out `stretch` at a time (at least 1) to at most `workers` workers.
    WorkerGroup(std::size_t items, std::size_t stretch, std::size_t workers);

    // Runs `work` on this thread and on up to `workers` - 1 others (fewer when no thread can be
    // had), all joined before the return. Each call takes stretches until next() gives none.
    // An exception out of `work` is a failure of the first item of the stretch it held.
    Status run(const std::function<void(Worker&)>& work);

private:
    friend class Worker;
    void worker_body(const std::function<void(Worker&)>& work);

    const std::size_t items_, stretch_, workers_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> failed_at_;  // items_ while none failed
    std::mutex mutex_;
    std::optional<LauncherError> failure_;
};

// Each item `i` of [0, items) through `item`, `stretch` at a time over `workers` workers; the
// earliest failing item's error is the answer, a throw being a failure of its item.
Status for_each_item(std::size_t items, std::size_t stretch, std::size_t workers,
                     const std::function<Status(std::size_t)>& item);

}  // namespace qh::rt
