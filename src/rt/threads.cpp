/*
 * Keeps the started threads in one vector; join() empties it, so a second join, such as the
 * destructor's, finds nothing to wait for.
 */
#include "rt/threads.hpp"

#include <system_error>

#include "log/log.hpp"

namespace qh::rt {

bool Threads::start(std::function<void()> body) {
    try {
        threads_.emplace_back(log::in_current_spans(std::move(body)));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Threads::join() {
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace qh::rt
