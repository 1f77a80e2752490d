/*
 * Passes log lines to a LineSink on one background thread, so that push costs its caller a short
 * lock and no writing. Lines wait in a bounded queue inside a State that the thread co-owns; run
 * takes them out in batches and signals idle, which flush and shutdown wait on with a time limit.
 */
#include "log/logger.hpp"

namespace qh::log {

struct BackgroundWriter::State {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::string> queue;
    std::size_t capacity;
    // Lines taken from the queue but not yet written; without it flush would report success in the
    // middle of a batch.
    std::size_t in_flight = 0;
    bool held = false;
    bool stopping = false;
    bool finished = false;
    std::unique_ptr<LineSink> sink;
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
    state_->sink = std::move(sink);
    // The thread shares the state, so a writer that outlives a timed-out shutdown stays valid.
    thread_ = std::thread([state = state_] { run(state); });
}

BackgroundWriter::~BackgroundWriter() { shutdown(kFlushBound); }

void BackgroundWriter::run(const std::shared_ptr<State>& s) {
    std::deque<std::string> batch;
    std::unique_lock lock(s->mutex);
    for (;;) {
        // Stopping overrides a hold, so lines queued while held are still written at shutdown.
        s->work.wait(lock, [&] { return s->stopping || (!s->held && !s->queue.empty()); });
        if (s->queue.empty()) break;  // stopping, and everything is written
        batch.swap(s->queue);
        s->in_flight = batch.size();
        // batch belongs to this thread alone, so push can add lines during a slow write.
        lock.unlock();
        for (const auto& line : batch) s->sink->write(line);
        batch.clear();
        lock.lock();
        s->in_flight = 0;
        s->idle.notify_all();
    }
    s->finished = true;
    s->idle.notify_all();
}

bool BackgroundWriter::push(std::string line) {
    {
        std::lock_guard lock(state_->mutex);
        // Capacity bounds the waiting lines only, not the batch being written.
        if (state_->stopping || state_->queue.size() >= state_->capacity) return false;
        state_->queue.push_back(std::move(line));
    }
    state_->work.notify_one();
    return true;
}

bool BackgroundWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, bound, [&] {
        return state_->finished || (state_->queue.empty() && state_->in_flight == 0);
    });
}

void BackgroundWriter::shutdown(std::chrono::milliseconds bound) {
    // Makes a second call do nothing, such as the destructor's after an explicit shutdown.
    if (!thread_.joinable()) return;
    bool done;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->work.notify_all();
        done = state_->idle.wait_for(lock, bound, [&] { return state_->finished; });
    }
    if (done) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void BackgroundWriter::hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
}

void BackgroundWriter::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
    }
    state_->work.notify_all();
}

}  // namespace qh::log
