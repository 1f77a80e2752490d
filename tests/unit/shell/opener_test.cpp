/*
 * Runs platform::open_with_default_handler against a shell script named xdg-open and checks what
 * the script was given and what the call reports. The fixture writes the script into a temporary
 * folder and puts that folder first on PATH; tests then read the script's log, or rewrite the
 * script to make it fail or linger. PATH belongs to the whole process, so it is saved before each
 * test and put back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener.hpp"
#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open first on PATH that records its arguments, one per line.
class FakeOpener : public ::testing::Test {
protected:
    // log_ has to be set before write_script, which copies its path into the script text.
    void SetUp() override {
        log_ = dir_ / "args.log";
        write_script(0);
        const char* path = std::getenv("PATH");
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        saved_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
    }
    // Opening the file truncates it, so a second call replaces the script. The arguments are
    // logged before the exit, so a failing script leaves a log too.
    void write_script(int status) {
        const fs::path script = dir_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                              << "'; done\nexit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // A log that was never created reads as an empty string, which is how a test sees that nothing
    // was started.
    std::string logged() {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    qh::testing::TempDir tmp_;
    // dir_ is initialised from tmp_, so tmp_ must stay declared above it.
    fs::path dir_ = tmp_.path(), log_;
    std::string saved_path_;
};

TEST_F(FakeOpener, PassesTheTargetAsOneArgumentWithoutAShell) {
    const fs::path marker = dir_ / "pwned";
    // A shell would create the marker through the semicolon, the $( ) or the backticks. The spaces
    // matter as well: split arguments would be logged on several lines.
    const std::string url = "https://example.com/?a=1;touch " + marker.string() + "&b=$(touch " + marker.string() +
                            ")`touch " + marker.string() + "`";
    ASSERT_TRUE(platform::open_with_default_handler(url));
    EXPECT_EQ(logged(), url + "\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FakeOpener, FolderIsOpenedByItsAbsolutePath) {
    ASSERT_TRUE(platform::open_with_default_handler(dir_.string()));
    EXPECT_EQ(logged(), dir_.string() + "\n");
}

TEST_F(FakeOpener, Failures) {
    auto missing = platform::open_with_default_handler((dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    EXPECT_EQ(logged(), "");  // nothing was started for a missing folder

    EXPECT_EQ(platform::open_with_default_handler("").error().display(), "nothing to open: the target is empty");

    write_script(4);
    auto failed = platform::open_with_default_handler("https://example.com/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "xdg-open exited with status 4: the action failed");

    ::setenv("PATH", dir_.c_str(), 1);
    // PATH now holds just the temporary folder, so a real xdg-open on the machine cannot be found
    // instead.
    fs::remove(dir_ / "xdg-open");
    auto absent = platform::open_with_default_handler("https://example.com/");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().display().find("cannot start xdg-open"), std::string::npos);
}

// A handler that stays until the test lets it go: the call answers while it still runs.
TEST_F(FakeOpener, AHandlerStillRunningCountsAsOpened) {
    // The script lets go of its inherited standard streams, then polls for the go file and creates
    // the ended file last.
    const fs::path script = dir_ / "xdg-open", go = dir_ / "go", ended = dir_ / "ended";
    std::ofstream(script) << "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\nwhile [ ! -e '" << go.string()
                          << "' ]; do sleep 0.05; done\n: > '" << ended.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_TRUE(platform::open_with_default_handler("https://example.com/", std::chrono::milliseconds(200)));
    EXPECT_FALSE(fs::exists(ended)) << "the call waited for the handler to end";
    // Creating the file releases the script. With parentheses this line would declare a variable
    // named go instead.
    std::ofstream{go};
    EXPECT_TRUE(qh::testing::wait_until([&] { return fs::exists(ended); })) << "the handler never ended";
}

}  // namespace
}  // namespace qh
