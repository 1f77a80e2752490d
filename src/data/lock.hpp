// In-process mutexes with a poisoned mark, and whole-file locks between handles and processes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <string>
#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "platform/fd.hpp"

namespace qh::platform {
class Folder;
}

namespace qh {

// A plain mutex that remembers when a holder released it while unwinding from a failure.
// The guarded data stays usable; every later lock_or_recover logs a warning.
class RecoverableMutex {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    // Set when a guard is released during unwinding; also the hook tests use to poison it.
    void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// Guard returned by lock_or_recover; marks the mutex poisoned when released during unwinding.
class RecoverGuard {
public:
    explicit RecoverGuard(RecoverableMutex& m);
    ~RecoverGuard();
    RecoverGuard(RecoverGuard&& other) noexcept;
    RecoverGuard(const RecoverGuard&) = delete;
    RecoverGuard& operator=(const RecoverGuard&) = delete;
    RecoverGuard& operator=(RecoverGuard&&) = delete;

private:
    RecoverableMutex* mutex_;
    int uncaught_at_entry_;
};

// Takes the mutex; when it is poisoned, logs "recovering from poisoned mutex" and goes on.
[[nodiscard]] RecoverGuard lock_or_recover(RecoverableMutex& m);

// An open lock file; the lock lasts exactly as long as the file is open.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(platform::Fd fd) : fd_(std::move(fd)) {}
    bool is_open() const { return fd_.ok(); }
    int fd() const { return fd_.get(); }

private:
    platform::Fd fd_;
};

Result<LockFile> open_lock_file(const std::filesystem::path& path);
// Exclusive, fails at once with AlreadyLocked when held elsewhere (another handle or process).
Result<LockFile> try_lock_file(const std::filesystem::path& path);
// Exclusive, waits without a time limit.
Result<LockFile> lock_file_exclusive(const std::filesystem::path& path);
// Shared store.lock under the data root, waits without a time limit.
Result<LockFile> lock_store_shared(const std::filesystem::path& root);
// Early release: unlock (errors ignored), then close.
void release_lock_file(LockFile&& file);

// What holds a version's install lock: install, repair and delete of one version take turns
// through it, and a launch holds it while it checks the version and starts the game.
enum class VersionWork { Install, Repair, Delete, Launch };
// "1.1.0 is being repaired", the text of a refusal because of that work.
std::string version_busy_text(std::string_view version, VersionWork work);

// A version's install lock, held for one piece of work, and known to the rest of this launcher
// while it is held, so that whoever is refused can say what runs. Released when dropped.
class VersionHold {
public:
    VersionHold(VersionHold&& other) noexcept;
    VersionHold& operator=(VersionHold&&) = delete;
    VersionHold(const VersionHold&) = delete;
    ~VersionHold();
    void release();

private:
    friend Result<VersionHold> try_hold_version(const std::filesystem::path&, std::string_view, VersionWork);
    friend Result<VersionHold> hold_version(const std::filesystem::path&, std::string_view, VersionWork);
    VersionHold(LockFile file, std::string key, std::uint64_t id) : file_(std::move(file)), key_(std::move(key)), id_(id) {}
    LockFile file_;
    std::string key_;
    std::uint64_t id_ = 0;
};

// Exclusive, at once. Held elsewhere: AlreadyLocked, whose text names the version and its work
// when the holder runs in this launcher.
Result<VersionHold> try_hold_version(const std::filesystem::path& root, std::string_view version, VersionWork work);
// Exclusive, waits without a time limit.
Result<VersionHold> hold_version(const std::filesystem::path& root, std::string_view version, VersionWork work);
inline void release_lock_file(VersionHold&& hold) {
    VersionHold held = std::move(hold);
    held.release();
}

// The store's object locks (a stripe file each under runtime/locks/store-hash), taken through
// that folder, opened once when first needed: a take then opens one name in it, instead of
// walking the whole path and checking its folders each time. The same files and the same
// exclusion as lock_file_exclusive(store_hash_lock_path(root, sha256)); shared by threads.
class StoreObjectLocks {
public:
    explicit StoreObjectLocks(std::filesystem::path root);
    ~StoreObjectLocks();
    StoreObjectLocks(const StoreObjectLocks&) = delete;
    StoreObjectLocks& operator=(const StoreObjectLocks&) = delete;

    // Exclusive, waits without a time limit.
    Result<LockFile> exclusive(std::string_view sha256);

private:
    std::filesystem::path root_;
    std::mutex mutex_;
    std::unique_ptr<platform::Folder> folder_;
};

// The state object `lockSlot`: the open launcher lock, held for the launcher's life. Whoever
// takes the file out releases it with release_lock_file (uninstall, self-update).
struct LauncherLockSlot {
    RecoverableMutex mutex;
    std::optional<LockFile> file;
    // Set while a self-update runs, and for good once one has started its installer: the
    // launcher is then on its way out and must not start a second one.
    std::atomic<bool> updating{false};
};

// Takes the launcher lock out of the slot and releases it; an empty slot stays empty.
void release_launcher_lock(LauncherLockSlot& slot);

}  // namespace qh
