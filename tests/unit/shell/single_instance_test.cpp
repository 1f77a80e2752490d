/*
 * Checks that one running launcher is found by later starts through a shared folder. The first
 * caller of acquire_single_instance gets the First role and a guard; a later caller hands over its
 * arguments and working folder and gets no guard. Dropping the guard frees the role. The other
 * tests cover what the folder must look like and where it is by default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Short: the instance socket's path has to fit a Unix socket address.
struct TempDir : qh::testing::TempDir {
    TempDir() : qh::testing::TempDir(Short{}) {}
};

TEST(SingleInstance, SecondStartHandsOverArgumentsAndFolder) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "com.quillhaven.launcher";
    // The callback may run on another thread, so seen is used under this mutex. These three are
    // declared before first because the callback refers to them and they must outlive its guard.
    std::mutex m;
    std::condition_variable cv;
    std::vector<shell::SecondStart> seen;
    auto first = shell::acquire_single_instance(dir, {{"launcher"}, "/one"}, [&](shell::SecondStart s) {
        std::lock_guard lock(m);
        seen.push_back(std::move(s));
        cv.notify_all();
    });
    ASSERT_EQ(first.role, shell::InstanceRole::First) << first.note;

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Two rounds show that the first instance goes on listening after a hand-over.
    for (int i = 0; i < 2; ++i) {
        auto second = shell::acquire_single_instance(dir, {{"launcher", "--flag", "x y"}, "/work/other"}, nullptr);
        EXPECT_EQ(second.role, shell::InstanceRole::HandedOver) << second.note;
        EXPECT_EQ(second.guard, nullptr);
    }
    std::unique_lock lock(m);
    // The predicate also covers starts that arrived before the wait began. The full minute passes
    // just when a hand-over is lost.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"launcher", "--flag", "x y"}));
    EXPECT_EQ(seen[0].cwd, "/work/other");
    // Unlocked before the guard is reset, so a callback that wants the mutex is not held up by
    // this thread.
    lock.unlock();

    // Once the first instance is gone, the next start is the first again.
    first.guard.reset();
    auto again = shell::acquire_single_instance(dir, {}, nullptr);
    EXPECT_EQ(again.role, shell::InstanceRole::First) << again.note;
}

TEST(SingleInstance, RefusesAFolderThatIsNotPrivate) {
    TempDir tmp;
    // A link planted where the folder should be.
    fs::create_directory(tmp.path() / "elsewhere");
    // The link leads to a real folder, so a check that follows links would accept it.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "linked");
    auto linked = shell::acquire_single_instance(tmp.path() / "linked", {}, nullptr);
    EXPECT_EQ(linked.role, shell::InstanceRole::Unguarded);
    EXPECT_NE(linked.note.find("is not a folder"), std::string::npos) << linked.note;

    // A folder of ours that others may enter is made private before use.
    const fs::path open_dir = tmp.path() / "open";
    // The mode is set by a separate chmod because the umask would trim the one given at creation.
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    auto fixed = shell::acquire_single_instance(open_dir, {}, nullptr);
    EXPECT_EQ(fixed.role, shell::InstanceRole::First) << fixed.note;
    struct stat st {};
    ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, DefaultFolderIsInTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The text is copied before setenv can invalidate it; the pointer itself then just tells an
    // unset variable from an empty one.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(shell::default_instance_dir("com.quillhaven.launcher"), "/run/user/1234/com.quillhaven.launcher");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    // A relative runtime folder is not used, and the instance folder goes directly under /tmp.
    EXPECT_EQ(shell::default_instance_dir("id").parent_path(), "/tmp");
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qh
