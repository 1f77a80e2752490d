// Polls a condition until it holds or the time is up, for effects of detached processes and
// threads that a test cannot join.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qh::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qh::testing
