// `make demo` names a launcher that is already open on the same runtime folder before it
// builds or serves anything, by the launcher's own single-instance lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/single_instance.hpp"
#include "support/test_dir.hpp"

namespace qh::shell {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome demo_check(const std::string& runtime_dir) {
    const std::string command = "cd '" + std::string(QH_SOURCE_DIR) + "' && XDG_RUNTIME_DIR='" + runtime_dir +
                                "' bash scripts/demo.sh --check 2>&1";
    Outcome out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
        const int ws = ::pclose(p);
        out.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    return out;
}

TEST(DemoCheck, StopsWhileALauncherHoldsTheSameRuntimeFolder) {
    // Short: the instance socket's path has to fit a Unix socket address.
    const qh::testing::TempDir tmp{qh::testing::TempDir::Short{}};
    const std::filesystem::path& dir = tmp.path();
    const auto mine = dir / "run";
    const auto other = dir / "run-other";
    for (const auto& d : {mine, other}) {
        std::filesystem::create_directories(d);
        ::chmod(d.c_str(), 0700);
    }

    EXPECT_EQ(demo_check(mine.string()).status, 0) << "no launcher has been there yet";
    auto running = acquire_single_instance(mine / "com.quillhaven.launcher", SecondStart{}, {});
    ASSERT_EQ(running.role, InstanceRole::First) << running.note;

    const Outcome held = demo_check(mine.string());
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.output.find("demo: a Quillhaven launcher is already open on this runtime folder (" + mine.string() +
                               "/com.quillhaven.launcher)"),
              std::string::npos)
        << held.output;
    EXPECT_EQ(demo_check(other.string()).status, 0) << "another runtime folder is another desktop session";

    running.guard.reset();  // the launcher closed; its lock file stays behind
    EXPECT_EQ(demo_check(mine.string()).status, 0) << demo_check(mine.string()).output;
}

}  // namespace
}  // namespace qh::shell
