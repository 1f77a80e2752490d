#include "rt/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cpus.hpp"

namespace qh::rt {
namespace {

// Blocking pool: threads fed from one queue, made on demand so that a queued job never waits
// behind jobs that wait themselves (file locks held by another install, a peer's fetch). A
// core of threads stays; the others leave after a while without work. Threads are detached
// and never joined, so no job is cut off by static destruction.
class BlockingPool {
public:
    BlockingPool() : core_(std::max(4u, platform::usable_cpus())) {}
    void post(std::function<void()> job) {
        bool grow = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
                ++threads_;
                grow = true;
            }
        }
        if (grow) {
            try {
                std::thread([this] { work(); }).detach();
                return;
            } catch (const std::system_error&) {
                // No thread to be had now: the job waits for one of the running threads.
                std::lock_guard lock(mutex_);
                --threads_;
            }
        }
        cv_.notify_one();
    }

private:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr auto kKeepAlive = std::chrono::seconds(10);

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = cv_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
            --idle_;
            if (!got) {
                if (threads_ > core_) {
                    --threads_;
                    return;
                }
                continue;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    const std::size_t core_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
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
