// The async run-time: every command runs as its own task; blocking work goes to a separate
// pool so that command tasks never wait behind it. Both carry the caller's log spans.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

#include "log/log.hpp"

namespace qh::rt {

// Starts `task` as a new task; nothing waits for it. Throws std::system_error when no thread
// can be had.
void spawn(std::function<void()> task);
// Runs `job` on the blocking pool.
void post_blocking(std::function<void()> job);

// Runs `f` on the blocking pool and waits for its result.
template <class F>
auto blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(log::in_current_spans(std::move(f)));
    auto future = task.get_future();
    post_blocking([t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    return future.get();
}

}  // namespace qh::rt
