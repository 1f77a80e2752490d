#include "rt/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/log.hpp"
#include "log/log_capture.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Threads started one at a time all end before join returns, each on a thread of its own and
// with the starter's log spans; a set left without join joins as it goes.
TEST(Threads, JoinWaitsForEveryThreadStartedEachWithTheCallersSpans) {
    log::LogCapture capture("trace");
    std::atomic<int> ended{0};
    {
        log::Span span(log::Level::Info, QH_TARGET("install"), "fetch", {log::num("round", 1)});
        rt::Threads threads;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(threads.start([&, i] {
                std::this_thread::sleep_for(20ms);
                EXPECT_NE(std::this_thread::get_id(), std::thread::id());
                QH_INFO(QH_TARGET("install"), "fetcher", log::num("i", i));
                ++ended;
            }));
        }
        EXPECT_EQ(threads.size(), 4u);
        threads.join();
        EXPECT_EQ(ended.load(), 4);
        EXPECT_EQ(threads.size(), 0u);
        ASSERT_TRUE(threads.start([&] {
            std::this_thread::sleep_for(20ms);
            ++ended;
        }));
    }
    EXPECT_EQ(ended.load(), 5);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_NE(line.find("fetch{round=1}"), std::string::npos) << line;
}

}  // namespace
}  // namespace qh
