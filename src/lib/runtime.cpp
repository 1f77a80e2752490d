#include "lib/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qh::rt {
namespace {

// Blocking pool: a fixed set of threads fed from one queue. Threads are detached and live as
// long as the process, so no job is ever cut off by static destruction.
class BlockingPool {
public:
    BlockingPool() {
        const unsigned n = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

BlockingPool& pool() {
    static auto* p = new BlockingPool();  // never destroyed: its threads outlive main
    return *p;
}

}  // namespace

void spawn(std::function<void()> task) {
    // A task per thread: a command that waits (a lock, a download, a child's exit) never
    // holds up another command.
    std::thread(log::in_current_spans(std::move(task))).detach();
}

void post_blocking(std::function<void()> job) { pool().post(std::move(job)); }

}  // namespace qh::rt
