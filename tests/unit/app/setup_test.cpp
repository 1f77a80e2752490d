/*
 * Runs setup_app against throwaway data roots and checks the folders it makes, the events it logs,
 * the state it registers and the errors it returns. The root is derived from the environment, so a
 * test sets XDG_DATA_HOME through ScopedXdg before it calls setup_app on a FakeApp. Together the
 * tests pin an order: the folders come before the start event, and the launcher lock comes before
 * the staging sweep and before anything is registered.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/http.hpp"
#include "app/setup.hpp"
#include "log/log.hpp"
#include "log/log_capture.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "unit/command/fake_app.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Sets XDG_DATA_HOME for one scope. The environment belongs to the whole process, so without the
// destructor a test's root would leak into the tests that run after it.
class ScopedXdg {
public:
    explicit ScopedXdg(const std::string& value) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", value.c_str(), 1);
    }
    ~ScopedXdg() {
        if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    }

private:
    // Empty means that the variable was not set, which is kept apart from set to an empty string:
    // the first is restored with unsetenv, the second with setenv.
    std::optional<std::string> old_;
};

// The process id keeps test processes that run at the same time apart, and the removal clears what
// an earlier process with the same id may have left.
fs::path fresh(const std::string& name) {
    fs::path p = fs::path(::testing::TempDir()) / ("qh_setup_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

TEST(SetupTest, PreparesTheRootAndRegistersTheState) {
    const fs::path base = fresh("ok");
    ScopedXdg xdg(base.string());
    const fs::path root = base / "com.quillhaven.launcher";
    fs::create_directories(root / "staging" / "left-over" / "deep");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // set-up runs.
    std::ofstream(root / "staging" / "stray.tmp") << "x";

    log::LogCapture capture("debug");
    auto app = std::make_shared<testing::FakeApp>();
    ASSERT_TRUE(setup_app(*app));

    for (const char* dir : {"config", "cache", "downloads", "staging", "versions", "store", "runtime/locks",
                            "runtime/running", "logs"}) {
        EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    }
    EXPECT_TRUE(fs::is_empty(root / "staging"));
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(" INFO quillhaven_launcher_lib: launcher starting version=\"0.7.0\" root=" + root.string()),
              std::string::npos)
        << lines[0];
    // The sweep reports top-level entries: left-over goes with the folder inside it as one, and
    // stray.tmp is the second.
    EXPECT_EQ(capture.count("startup sweep: removed staging entry"), 2u);

    auto paths = app->state().get<AppPaths>();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->root, root);
    EXPECT_TRUE(app->state().get<HttpClient>());
    EXPECT_TRUE(app->state().get<RunningGames>());
    EXPECT_TRUE(app->state().get<log::LogWriterGuard>());
    auto slot = app->state().get<LauncherLockSlot>();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->file && slot->file->is_open());

    // The slot holds the launcher lock; releasing it frees the lock at once.
    EXPECT_EQ(try_lock_file(locks_dir(root) / "launcher.lock").error().kind(), ErrorKind::AlreadyLocked);
    release_lock_file(std::move(*slot->file));
    // Moving the file out leaves the slot itself filled, so it is emptied by hand.
    slot->file.reset();
    EXPECT_TRUE(try_lock_file(locks_dir(root) / "launcher.lock"));
}

TEST(SetupTest, LockHeldElsewhereEndsSetUpBeforeTheSweep) {
    const fs::path base = fresh("locked");
    ScopedXdg xdg(base.string());
    const fs::path root = base / "com.quillhaven.launcher";
    fs::create_directories(root / "staging" / "keep");
    // The result stays in scope until the test ends, so the lock is still held while setup_app
    // runs. A second attempt in the same process is refused just as one from another process would
    // be.
    auto held = try_lock_file(locks_dir(root) / "launcher.lock");
    ASSERT_TRUE(held);

    log::LogCapture capture("debug");
    auto app = std::make_shared<testing::FakeApp>();
    auto r = setup_app(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyLocked);
    EXPECT_EQ(r.error().display(), "Launcher locked by another instance");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("ERROR quillhaven_launcher_lib: failed to acquire launcher lock: Launcher locked by another instance"),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(fs::exists(root / "staging" / "keep"));  // no sweep
    EXPECT_FALSE(app->state().get<AppPaths>());          // nothing registered
    EXPECT_FALSE(app->state().get<LauncherLockSlot>());
}

TEST(SetupTest, FoldersAreMadeInOrderAndTheFirstFailureStops) {
    const fs::path base = fresh("folder");
    ScopedXdg xdg(base.string());
    const fs::path root = base / "com.quillhaven.launcher";
    fs::create_directories(root);
    // A regular file under the name of a folder makes that step fail. The folders made before it
    // must exist afterwards, and those that come after it must not.
    std::ofstream(root / "downloads") << "a file where a folder belongs";

    log::LogCapture capture("trace");
    auto app = std::make_shared<testing::FakeApp>();
    auto r = setup_app(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(root / "config"));
    EXPECT_TRUE(fs::is_directory(root / "cache"));
    for (const char* later : {"staging", "versions", "store", "runtime", "logs"}) {
        EXPECT_FALSE(fs::exists(root / later)) << later;
    }
    // Even at trace level nothing is logged, so the start event comes only after the folders are
    // made.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(SetupTest, DataRootMustBeAbsolute) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        std::string error;  // empty: resolves
    };
    // An empty variable counts as unset: the second case sets both to "" and gets the message for
    // neither being set. The third really unsets XDG_DATA_HOME, so that HOME is the one judged.
    const Case cases[] = {
        {"relative/dir", "/home/t", "resolve app_local_data_dir: XDG_DATA_HOME is not an absolute path: relative/dir"},
        {"", "", "resolve app_local_data_dir: neither XDG_DATA_HOME nor HOME is set"},
        {nullptr, "home/t", "resolve app_local_data_dir: HOME is not an absolute path: home/t"},
    };
    const char* old_home = std::getenv("HOME");
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string saved_home = old_home ? old_home : "";
    for (const auto& c : cases) {
        ScopedXdg xdg(c.xdg ? c.xdg : "");
        // ScopedXdg can only set a value, so the variable is removed after it. Its destructor
        // still restores what stood before.
        if (!c.xdg) ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home, 1);
        auto app = std::make_shared<testing::FakeApp>();
        auto r = setup_app(*app);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        EXPECT_EQ(r.error().display(), c.error);
    }
    ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace qh
