#include "platform/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

using namespace qh;

namespace {

// Each mask is set on a thread of its own, so the test process keeps its mask; the count must
// follow the mask, not the machine (a 4-CPU mask on 8 cores used to give 8 workers).
TEST(UsableCpus, FollowsTheAffinityMask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(platform::usable_cpus(), cpus.size()) << "the test process's own mask";

    struct Case {
        std::string what;
        std::vector<int> mask;
    };
    std::vector<Case> cases = {{"one CPU", {cpus.front()}}, {"the last CPU alone", {cpus.back()}}};
    if (cpus.size() >= 2) cases.push_back({"two CPUs", {cpus[0], cpus[1]}});
    if (cpus.size() >= 3) cases.push_back({"all but one", std::vector<int>(cpus.begin() + 1, cpus.end())});
    for (const auto& c : cases) {
        int set_rc = -1;
        unsigned seen = 0;
        std::thread([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (int cpu : c.mask) CPU_SET(cpu, &mask);
            set_rc = sched_setaffinity(0, sizeof mask, &mask);
            seen = platform::usable_cpus();
        }).join();
        ASSERT_EQ(set_rc, 0) << c.what;
        EXPECT_EQ(seen, c.mask.size()) << c.what;
    }
}

}  // namespace
