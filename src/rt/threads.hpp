// Threads that a caller starts one at a time and joins together, each carrying the caller's
// log spans: for work whose number of threads grows while it runs, as transfers that add
// connections when answers are slow. A list known up front goes to the worker group instead.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace qh::rt {

class Threads {
public:
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { join(); }

    // Starts `body` on a thread of its own; false when no thread can be had (the caller then
    // does with fewer).
    bool start(std::function<void()> body);
    void reserve(std::size_t n) { threads_.reserve(n); }
    std::size_t size() const { return threads_.size(); }
    // Waits for every thread started so far.
    void join();

private:
    std::vector<std::thread> threads_;
};

}  // namespace qh::rt
