#include "rt/worker_group.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/log_capture.hpp"
#include "platform/cpus.hpp"

using namespace qh;
using namespace std::chrono_literals;

namespace {

// Waits up to a bound for `done`; false when it never came (a worker that could not start).
template <class F>
bool wait_until(F done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Two items fail in a chosen order in time: every item is in a worker's hands before either
// fails, the first to fail does so at once, the other only once the group has recorded the
// first. The answer is the earlier in input order, whichever failed first in time.
TEST(WorkerGroup, TheEarliestFailureInInputOrderIsTheAnswerWhateverFailedFirstInTime) {
    struct Case {
        std::size_t first_in_time, later_in_time, answer;
    };
    const Case cases[] = {{5, 2, 2}, {2, 5, 2}, {0, 7, 0}, {7, 0, 0}};
    constexpr std::size_t kItems = 8;
    for (const auto& c : cases) {
        std::atomic<std::size_t> started{0};
        std::atomic<bool> timed_out{false};
        rt::WorkerGroup group(kItems, 1, kItems);
        Status r = group.run([&](rt::Worker& w) {
            while (const auto s = w.next()) {
                const std::size_t i = s->begin;
                ++started;
                if (!wait_until([&] { return started.load() == kItems; })) timed_out = true;
                if (i == c.first_in_time) {
                    w.failed(i, LauncherError::other(fmt::format("item {}", i)));
                } else if (i == c.later_in_time) {
                    // Recorded: an item past the first failure is no longer wanted.
                    if (!wait_until([&] { return !w.wanted(c.first_in_time + 1); })) timed_out = true;
                    w.failed(i, LauncherError::other(fmt::format("item {}", i)));
                }
            }
        });
        ASSERT_FALSE(timed_out) << "the workers never ran side by side";
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), fmt::format("item {}", c.answer))
            << "first in time " << c.first_in_time << ", later " << c.later_in_time;
    }
}

// The items' own road: every item before the failing one runs, none after it starts once the
// failure is known, and a throw is its item's failure, not the end of the process.
TEST(WorkerGroup, ForEachItemRunsWhatComesBeforeTheFailureAndStopsAfterIt) {
    struct Case {
        const char* what;
        std::size_t items, stretch, workers, failing;
        bool throws;
        std::string message;
    };
    const Case cases[] = {
        {"one worker stops at the failure", 100, 10, 1, 13, false, "bad 13"},
        {"one worker, a throw", 100, 10, 1, 13, true, "worker failed: thrown 13"},
        {"several workers", 20000, 16, 4, 5000, false, "bad 5000"},
        {"several workers, a throw", 20000, 16, 4, 5000, true, "worker failed: thrown 5000"},
        {"the last item", 20000, 16, 4, 19999, false, "bad 19999"},
    };
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> ran(c.items);
        Status r = rt::for_each_item(c.items, c.stretch, c.workers, [&](std::size_t i) -> Status {
            ++ran[i];
            if (i != c.failing) return {};
            if (c.throws) throw std::runtime_error(fmt::format("thrown {}", i));
            return fail(LauncherError::other(fmt::format("bad {}", i)));
        });
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.message) << c.what;
        for (std::size_t i = 0; i <= c.failing; ++i) ASSERT_EQ(ran[i].load(), 1) << c.what << ": item " << i;
        if (c.workers == 1) {
            for (std::size_t i = c.failing + 1; i < c.items; ++i) ASSERT_EQ(ran[i].load(), 0) << c.what << ": item " << i;
        }
    }
    std::atomic<std::size_t> count{0};
    EXPECT_TRUE(rt::for_each_item(5000, 7, 4, [&](std::size_t) -> Status {
        ++count;
        return {};
    }));
    EXPECT_EQ(count.load(), 5000u);
    EXPECT_TRUE(rt::for_each_item(0, 7, 4, [](std::size_t) -> Status { return fail(LauncherError::other("none")); }));
}

// At most the workers asked for (this thread one of them), each with the caller's log spans.
TEST(WorkerGroup, RunsOnAtMostItsWorkersWithTheCallersSpans) {
    log::LogCapture capture("trace");
    for (std::size_t workers : {1u, 3u}) {
        std::mutex m;
        std::set<std::thread::id> seen;
        log::Span span(log::Level::Info, QH_TARGET("install"), "group", {log::num("workers", workers)});
        ASSERT_TRUE(rt::for_each_item(64, 1, workers, [&](std::size_t i) -> Status {
            {
                std::lock_guard hold(m);
                seen.insert(std::this_thread::get_id());
            }
            QH_INFO(QH_TARGET("install"), "item", log::num("i", i));
            std::this_thread::sleep_for(100us);
            return {};
        }));
        EXPECT_LE(seen.size(), workers);
        if (workers == 1) {
            EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 128u);
    for (const auto& line : lines) EXPECT_NE(line.find("group{workers="), std::string::npos) << line;
}

TEST(WorkerGroup, WorkersFollowTheItemsAndTheUsableCores) {
    EXPECT_EQ(rt::workers_for(0, 16), 1u);
    EXPECT_EQ(rt::workers_for(16, 16), 1u);
    EXPECT_EQ(rt::workers_for(17, 16, 2), std::min(2u, platform::usable_cpus()));
    EXPECT_EQ(rt::workers_for(1 << 20, 1, 1), 1u);
    EXPECT_EQ(rt::workers_for(1 << 20, 1, 1024), platform::usable_cpus());
    EXPECT_EQ(platform::usable_cpus(0), 1u);
}

}  // namespace
