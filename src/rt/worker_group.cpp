/*
 * Spreads items over threads with an atomic cursor: each worker adds the stretch length to it and
 * owns the range it got, so taking work needs no lock. Failures go through one mutex that keeps
 * the error of the lowest index, while the atomic index beside it lets workers stop early. The
 * calling thread works too, then joins the others before it reads the error. The cursor is not
 * reset, so a group serves one run.
 */
#include "rt/worker_group.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/cpus.hpp"

namespace qh::rt {
namespace {

LauncherError thrown_error(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return LauncherError::other(fmt::format("worker failed: {}", e.what()));
    } catch (...) {
        return LauncherError::other("worker failed: unknown failure");
    }
}

}  // namespace

std::size_t workers_for(std::size_t items, std::size_t per_worker, unsigned cap) {
    // Rounds up: 17 items at 8 per worker want 3 workers. No items want 0, which the clamp lifts
    // to 1.
    const std::size_t wanted = (items + std::max<std::size_t>(per_worker, 1) - 1) / std::max<std::size_t>(per_worker, 1);
    return std::clamp<std::size_t>(wanted, 1, platform::usable_cpus(cap));
}

std::optional<Worker::Stretch> Worker::next() {
    WorkerGroup& g = group_;
    // With 10 items in stretches of 4, the calls get 0 to 4, 4 to 8 and 8 to 10; the next one
    // reads 12 and ends.
    const std::size_t begin = g.next_.fetch_add(g.stretch_, std::memory_order_relaxed);
    if (begin >= g.items_ || begin >= g.failed_at_.load(std::memory_order_acquire)) return std::nullopt;
    current_ = begin;
    return Stretch{begin, std::min(g.items_, begin + g.stretch_)};
}

bool Worker::wanted(std::size_t i) const { return i < group_.failed_at_.load(std::memory_order_acquire); }

void Worker::failed(std::size_t i, LauncherError error) {
    WorkerGroup& g = group_;
    std::lock_guard hold(g.mutex_);
    // An equal index is dropped as well, so the first error recorded for an item stays.
    if (i >= g.failed_at_.load(std::memory_order_relaxed)) return;
    g.failure_ = std::move(error);
    g.failed_at_.store(i, std::memory_order_release);
}

WorkerGroup::WorkerGroup(std::size_t items, std::size_t stretch, std::size_t workers)
    : items_(items), stretch_(std::max<std::size_t>(stretch, 1)), workers_(std::max<std::size_t>(workers, 1)),
      failed_at_(items) {}

void WorkerGroup::worker_body(const std::function<void(Worker&)>& work) {
    Worker w(*this);
    try {
        work(w);
    } catch (...) {
        w.failed(w.current_, thrown_error(std::current_exception()));
    }
}

Status WorkerGroup::run(const std::function<void(Worker&)>& work) {
    std::vector<std::thread> threads;
    // One worker at the least: this thread, even for no items or no workers asked.
    const std::size_t wanted = std::max<std::size_t>(1, std::min(workers_, (items_ + stretch_ - 1) / stretch_));
    threads.reserve(wanted - 1);
    for (std::size_t w = 1; w < wanted; ++w) {
        try {
            threads.emplace_back(log::in_current_spans([this, &work] { worker_body(work); }));
        } catch (const std::system_error&) {
            break;  // fewer workers, the same answer
        }
    }
    worker_body(work);
    // The threads hold references to this group and to `work`, so they must end before the return;
    // after the joins failure_ can be read without the mutex.
    for (auto& t : threads) t.join();
    if (failure_) return fail(std::move(*failure_));
    return {};
}

Status for_each_item(std::size_t items, std::size_t stretch, std::size_t workers,
                     const std::function<Status(std::size_t)>& item) {
    WorkerGroup group(items, stretch, workers);
    return group.run([&](Worker& w) {
        while (const auto s = w.next()) {
            for (std::size_t i = s->begin; i < s->end && w.wanted(i); ++i) {
                // Caught here, a throw is charged to item i itself; left to worker_body it would
                // count against the first item of the stretch.
                Status r = [&]() -> Status {
                    try {
                        return item(i);
                    } catch (...) {
                        return fail(thrown_error(std::current_exception()));
                    }
                }();
                if (!r) {
                    w.failed(i, std::move(r).error());
                    break;  // later items of this stretch cannot come first
                }
            }
        }
    });
}

}  // namespace qh::rt
