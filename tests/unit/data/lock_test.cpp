/*
 * Tests file locks and a mutex that survives failing holders by making several holders compete: a
 * second handle in one process, other threads, a forked child and a spawned program. Where a take
 * must block, the test starts it with run_async, sees a short wait in finished run out, releases
 * the first holder and then expects the take to end within a long wait. LockHolderProcess reports
 * over a pipe how its child's attempt went and keeps the lock until finish. The mutex tests count
 * warnings in the captured log, so the capture has to exist before the locks whose warnings it
 * should see.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "data/lock.hpp"
#include "log/log_capture.hpp"
#include "data/paths.hpp"
#include "support/test_dir.hpp"

extern char** environ;

namespace qh {
namespace {

using ::qh::testing::TempDir;
using ::qh::testing::read_file;

using namespace std::chrono_literals;



// Runs f on its own thread; the future tells whether it has finished.
template <class F>
auto run_async(F f) {
    // With the default policy the call could be deferred, and wait_for would then report deferred
    // instead of ready however long it waited.
    return std::async(std::launch::async, std::move(f));
}

template <class T>
bool finished(std::future<T>& f, std::chrono::milliseconds wait) {
    // The result stays in the future, so get can still be called once after this has returned
    // true.
    return f.wait_for(wait) == std::future_status::ready;
}

// A child process that takes the lock on its own open file and holds it until told to go.
class LockHolderProcess {
public:
    explicit LockHolderProcess(const fs::path& path) {
        // The child sends its one-letter report through up. It learns that it may go when the
        // write end of down is closed, not from a byte.
        int up[2], down[2];
        // O_CLOEXEC keeps the pipe ends out of programs started by exec; a stray copy of down's
        // write end would keep the child's read from ever ending.
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child must close its own copy of down's write end, or its read below would never see
        // end of file. It leaves through _exit, so the test objects copied by the fork are not
        // destroyed there.
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // held stays alive while the child waits below, so the lock is given up only as the
            // process ends.
            auto held = try_lock_file(path);
            // L means taken, A refused because someone holds it, E any other error, so a test can
            // tell a refusal from a broken path.
            const char state = held ? 'L' : (held.error().kind() == ErrorKind::AlreadyLocked ? 'A' : 'E');
            (void)!::write(up[1], &state, 1);
            // Blocks until the parent closes release_; read then returns 0 and go is never looked
            // at.
            char go;
            (void)!::read(down[0], &go, 1);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        char state = 0;
        // The parent has closed its copy of up's write end, so a child that dies early gives end
        // of file and '?' instead of a hang. Once the constructor returns, the child's attempt is
        // over.
        if (::read(up[0], &state, 1) != 1) state = '?';
        ::close(up[0]);
        state_ = state;
    }
    ~LockHolderProcess() { finish(); }
    char state() const { return state_; }
    // Waits for the child to be gone, so its lock is free when this returns. pid_ is then -1,
    // which makes the destructor's call after an explicit finish do nothing.
    void finish() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // -1 both before the fork and after finish: there is no child to wait for.
    pid_t pid_ = -1;
    int release_ = -1;
    char state_ = 0;
};

TEST(LockFileTest, CreatesMissingFoldersAndKeepsTheFile) {
    TempDir tmp;
    const auto path = store_hash_lock_path(tmp.path(), std::string(64, 'a'));
    {
        auto held = try_lock_file(path);
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_TRUE(held->is_open());
        EXPECT_TRUE(fs::is_regular_file(path));
    }
    // The file outlives the lock. If it were removed on release, a waiter on the old file and a
    // newcomer creating a new one could both believe they hold the lock.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(LockFileTest, ObjectLocksExcludeTheSameDigestWithoutAFilePerObject) {
    TempDir tmp;
    // The first two digits pick the stripe, so this digest shares "ab" with the second case below
    // and with nothing else in the table.
    const std::string held_sha = "ab" + std::string(62, '1');
    auto held = try_lock_file(store_hash_lock_path(tmp.path(), held_sha));
    ASSERT_TRUE(held) << held.error().display();
    struct Case {
        std::string sha;
        bool free;
    };
    const Case cases[] = {
        {held_sha, false},
        {"ab" + std::string(62, '2'), false},  // the same stripe
        {"cd" + std::string(62, '1'), true},
        {"00" + std::string(62, '1'), true},
    };
    for (const auto& c : cases) {
        // other is dropped at the end of each pass, which gives a free stripe back before the next
        // case.
        auto other = try_lock_file(store_hash_lock_path(tmp.path(), c.sha));
        EXPECT_EQ(other.has_value(), c.free) << c.sha;
        if (!c.free) {
            EXPECT_EQ(other.error().kind(), ErrorKind::AlreadyLocked) << c.sha;
        }
    }
    // Many objects, few files.
    release_lock_file(std::move(*held));
    // The leading two digits are i % 256 and the other 62 are i itself, so all 1000 digests
    // differ: 300 gives "2c" and then zeros ending in "12c". The release above must come first,
    // since i = 171 has the prefix "ab" and would otherwise wait here forever.
    for (int i = 0; i < 1000; ++i) {
        auto l = lock_file_exclusive(store_hash_lock_path(tmp.path(), fmt::format("{:02x}{:062x}", i % 256, i)));
        ASSERT_TRUE(l) << l.error().display();
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(locks_dir(tmp.path()) / "store-hash")) {
        // Two digits and ".lock" make 7 characters.
        EXPECT_EQ(e.path().filename().string().size(), 7u) << e.path();
        ++files;
    }
    EXPECT_LE(files, kStoreLockStripes);
}

TEST(LockFileTest, ObjectLocksThroughTheirFolderAreTheSameFilesAsByPath) {
    TempDir tmp;
    StoreObjectLocks locks(tmp.path());  // the folder is made at the first take
    const std::string sha = "ab" + std::string(62, '1');
    auto held = locks.exclusive(sha);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(fs::exists(store_hash_lock_path(tmp.path(), sha)));
    auto same_stripe = try_lock_file(store_hash_lock_path(tmp.path(), "ab" + std::string(62, '2')));
    ASSERT_FALSE(same_stripe);
    EXPECT_EQ(same_stripe.error().kind(), ErrorKind::AlreadyLocked);
    EXPECT_TRUE(try_lock_file(store_hash_lock_path(tmp.path(), "cd" + std::string(62, '1'))));

    // A second take of the stripe, through the same folder on another thread, waits for the
    // first; so does one through the folder while a path-based holder has it.
    auto waiting = run_async([&] { return locks.exclusive("ab" + std::string(62, '3')).has_value(); });
    EXPECT_FALSE(finished(waiting, 100ms));
    release_lock_file(std::move(*held));
    ASSERT_TRUE(finished(waiting, 5s));
    EXPECT_TRUE(waiting.get());
    auto by_path = lock_file_exclusive(store_hash_lock_path(tmp.path(), sha));
    ASSERT_TRUE(by_path);
    auto behind = run_async([&] { return locks.exclusive(sha).has_value(); });
    EXPECT_FALSE(finished(behind, 100ms));
    release_lock_file(std::move(*by_path));
    ASSERT_TRUE(finished(behind, 5s));
    EXPECT_TRUE(behind.get());
}

TEST(LockFileTest, ExistingContentIsNeitherTruncatedNorWritten) {
    TempDir tmp;
    const auto path = tmp.path() / "launcher.lock";
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // first take.
    std::ofstream(path) << "left by someone";
    for (auto* take : {&try_lock_file, &lock_file_exclusive}) {
        auto held = take(path);
        ASSERT_TRUE(held);
        release_lock_file(std::move(*held));
    }
    auto shared = lock_store_shared(tmp.path());
    ASSERT_TRUE(shared);
    EXPECT_EQ(read_file(path), "left by someone");
}

TEST(LockFileTest, SecondHandleInOneProcessIsRefusedUntilReleased) {
    TempDir tmp;
    const auto path = install_lock_path(tmp.path(), "1.2.3");
    auto first = try_lock_file(path);
    ASSERT_TRUE(first);
    // The lock belongs to the open file, not to the process. Record locks from fcntl(F_SETLK)
    // would be granted here, since they never conflict within one process.
    auto second = try_lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyLocked);

    release_lock_file(std::move(*first));
    // The release takes the LockFile out of first, which must then report itself closed rather
    // than a stale descriptor.
    EXPECT_FALSE(first->is_open());
    auto third = try_lock_file(path);
    ASSERT_TRUE(third);
    // Dropping the file releases the lock just the same.
    *third = LockFile();
    EXPECT_TRUE(try_lock_file(path));
    EXPECT_TRUE(fs::exists(path));
}

TEST(LockFileTest, SecondProcessIsRefusedAtOnce) {
    TempDir tmp;
    const auto path = locks_dir(tmp.path()) / "launcher.lock";
    {
        auto mine = try_lock_file(path);
        ASSERT_TRUE(mine);
        // The fork also gives this child a copy of the descriptor in mine. other is destroyed
        // before mine, so the copy is gone by the time the path is taken again below.
        LockHolderProcess other(path);
        EXPECT_EQ(other.state(), 'A');
    }
    LockHolderProcess other(path);
    ASSERT_EQ(other.state(), 'L');
    auto refused = try_lock_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyLocked);

    // A waiting exclusive lock is granted once the other process lets go.
    auto waiting = run_async([&] { return lock_file_exclusive(path); });
    EXPECT_FALSE(finished(waiting, 200ms));
    // finish returns after the child has ended, so from here only the waiter's own wake-up takes
    // time.
    other.finish();
    ASSERT_TRUE(finished(waiting, 10s));
    EXPECT_TRUE(waiting.get());
}

TEST(LockFileTest, LockIsNotInheritedByChildPrograms) {
    TempDir tmp;
    const auto path = tmp.path() / "launcher.lock";
    auto held = try_lock_file(path);
    ASSERT_TRUE(held);
    pid_t child;
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    // With no file actions the program receives each descriptor that is not marked close-on-exec.
    // It sleeps for 30 seconds, long enough to outlast the check.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // Closing, not unlocking: an unlock would reach a description the child shares. Had the
    // child inherited the descriptor, it would still hold the lock.
    *held = LockFile();
    // The result is kept until the child has been killed and reaped, so a failing expectation
    // leaves no process behind.
    auto again = try_lock_file(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(again);
}

TEST(LockFileTest, SharedHoldersCoexistAndExclusiveWaitsForAll) {
    TempDir tmp;
    const auto store_lock = store_lock_path(tmp.path());
    auto a = lock_store_shared(tmp.path());
    auto b = lock_store_shared(tmp.path());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    auto refused = try_lock_file(store_lock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyLocked);

    auto exclusive = run_async([&] { return lock_file_exclusive(store_lock); });
    EXPECT_FALSE(finished(exclusive, 200ms));
    release_lock_file(std::move(*a));
    // One of two shared holders is gone, and the other alone must still keep the exclusive taker
    // out.
    EXPECT_FALSE(finished(exclusive, 200ms));
    *b = LockFile();
    ASSERT_TRUE(finished(exclusive, 10s));
    // get moves the lock out of the future into gc, which holds it until the release below.
    auto gc = exclusive.get();
    ASSERT_TRUE(gc);

    // Shared takers wait while it is held exclusively.
    auto shared = run_async([&] { return lock_store_shared(tmp.path()); });
    EXPECT_FALSE(finished(shared, 200ms));
    release_lock_file(std::move(*gc));
    ASSERT_TRUE(finished(shared, 10s));
    EXPECT_TRUE(shared.get());
}

TEST(LockFileTest, UnopenablePathIsIoForEveryMode) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "runtime" / "locks" / "store.lock");  // a folder in its place
    std::ofstream(tmp.path() / "file") << "x";
    // The first path fails at the lock file itself, the second already at its parent folders,
    // because "file" is a plain file.
    const fs::path cases[] = {store_lock_path(tmp.path()), tmp.path() / "file" / "sub" / "x.lock"};
    for (const auto& path : cases) {
        // The blocking take has to return the error too; treating it as "held by someone" would
        // make it wait forever.
        for (auto* take : {&try_lock_file, &lock_file_exclusive}) {
            auto r = take(path);
            ASSERT_FALSE(r) << path;
            EXPECT_EQ(r.error().kind(), ErrorKind::Io) << path;
        }
    }
    auto r = lock_store_shared(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(RecoverableMutexTest, GuardExcludesAndReleases) {
    RecoverableMutex m;
    // A plain int on purpose: if the guard let both threads in, increments could be lost and the
    // total would miss 2 * 20000 = 40000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            auto g = lock_or_recover(m);
            ++counter;
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 40000);
    {
        auto g = lock_or_recover(m);
        // The move hands over the hold. g must not unlock when it ends, and the mutex stays taken
        // until moved goes.
        auto moved = std::move(g);
        EXPECT_FALSE(m.try_lock());
    }
    ASSERT_TRUE(m.try_lock());
    // try_lock returns no guard, so the mutex is given back by hand.
    m.unlock();
    EXPECT_FALSE(m.poisoned());
}

TEST(RecoverableMutexTest, UnwindingHolderPoisonsAndLaterLocksRecover) {
    log::LogCapture capture;
    RecoverableMutex m;
    std::vector<int> data;
    try {
        auto g = lock_or_recover(m);
        data.push_back(1);
        // g is destroyed by the unwinding that starts inside its scope, and that is what poisons
        // the mutex. The 1 already pushed stays in data.
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    // Poison does not refuse a lock: each pass gets its guard, and taking it does not clear the
    // mark.
    for (int i = 0; i < 2; ++i) {
        auto g = lock_or_recover(m);
        data.push_back(2);
    }
    EXPECT_EQ(data, (std::vector<int>{1, 2, 2}));
    EXPECT_TRUE(m.poisoned());
    // One warning per lock taken after the poisoning, none for the first.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.substr(27), "  WARN quillhaven_launcher_lib::lock: recovering from poisoned mutex");
    }
}

TEST(RecoverableMutexTest, MarkedMutexWarnsOnEveryLock) {
    log::LogCapture capture;
    RecoverableMutex m;
    { auto g = lock_or_recover(m); }
    EXPECT_EQ(capture.count("recovering from poisoned mutex"), 0u);
    m.mark_poisoned();
    // The guard ends with each pass, so the mutex is taken three separate times.
    for (int i = 0; i < 3; ++i) { auto g = lock_or_recover(m); }
    EXPECT_EQ(capture.count("recovering from poisoned mutex"), 3u);
}

TEST(RecoverableMutexTest, GuardTakenDuringUnwindingDoesNotPoison) {
    // A destructor that locks while some other exception unwinds is not itself failing.
    RecoverableMutex m;
    // The guard here is made and dropped while an exception is already in flight. Asking only "is
    // something unwinding?" as it is dropped would poison the mutex; the state at the take has to
    // be compared with the state at the release.
    struct LocksOnDestroy {
        RecoverableMutex& m;
        ~LocksOnDestroy() { auto g = lock_or_recover(m); }
    };
    try {
        LocksOnDestroy d{m};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace qh
