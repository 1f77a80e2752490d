// Windows programs for the tests: the one built with mingw-w64 at build time, others built at
// test time, and starting them through Wine (the runner's lookup, a prefix's processes).
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_program.hpp"
#include "support/test_dir.hpp"

namespace qh::testing {

inline constexpr const char* kMingwMissing = "x86_64-w64-mingw32-gcc was not found: run scripts/deps.sh";

// The Windows console program of tests/fixtures/windows_program; empty without the compiler,
// which the caller reports as a failure (kMingwMissing), never as a skip.
inline std::filesystem::path fixture_windows_program() { return QH_WINDOWS_PROGRAM_PATH; }

// C `source` built into the Windows console program `exe` with mingw-w64, `flags` added to
// the compiler's arguments as they stand (test-made, already quoted).
inline ::testing::AssertionResult build_windows_program(const std::filesystem::path& exe, const std::string& source,
                                                        const std::string& flags = "") {
    const std::filesystem::path c = exe.parent_path() / (exe.stem().string() + ".c");
    write_file(c, source);
    const std::string command =
        "x86_64-w64-mingw32-gcc -O1 " + flags + " -o '" + exe.string() + "' '" + c.string() + "'";
    if (run(command) != 0) return ::testing::AssertionFailure() << command << " failed (" << kMingwMissing << ")";
    return ::testing::AssertionSuccess();
}

// The Wine runner as a tester's machine finds it: QUILLHAVEN_WINE unset, so that `wine` on PATH
// serves; a test may change both, and both are as they were afterwards.
class WineRunnerScope {
public:
    WineRunnerScope() {
        if (const char* v = std::getenv("PATH")) path_ = v;
        if (const char* v = std::getenv(platform::kWineRunnerVariable)) runner_ = v;
        ::unsetenv(platform::kWineRunnerVariable);
    }
    ~WineRunnerScope() { restore(); }
    WineRunnerScope(const WineRunnerScope&) = delete;
    WineRunnerScope& operator=(const WineRunnerScope&) = delete;

    // Both back now, for what the test still starts itself (wineserver -k at its end).
    void restore() const {
        if (path_) ::setenv("PATH", path_->c_str(), 1);
        else ::unsetenv("PATH");
        if (runner_) ::setenv(platform::kWineRunnerVariable, runner_->c_str(), 1);
        else ::unsetenv(platform::kWineRunnerVariable);
    }

    // PATH as the test found it.
    std::string path() const { return path_.value_or(""); }

private:
    std::optional<std::string> path_, runner_;
};

// No Windows program and no Wine helper of the prefix runs.
inline bool wine_prefix_idle(const std::filesystem::path& prefix) {
    const auto found = platform::scan_wine_prefix(prefix);
    return found.programs == 0 && found.helpers == 0;
}

// Ends every process of the prefix (`wineserver -k`), whatever a failed test left there.
inline void end_wine_prefix(const std::filesystem::path& prefix) {
    if (!std::filesystem::exists(prefix)) return;
    const std::string env_prefix = "WINEPREFIX=" + prefix.string();
    std::vector<char*> envp = {const_cast<char*>(env_prefix.c_str()), nullptr};
    const char* argv[] = {"wineserver", "-k", nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "wineserver", nullptr, nullptr, const_cast<char**>(argv), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace qh::testing
