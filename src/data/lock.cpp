/*
 * Two kinds of lock live here: in-process mutexes whose guard marks them when an exception unwinds
 * through the holder, and exclusive or shared locks on files under the data root. A file lock is
 * taken by opening the file and then locking that handle, so the returned object carries the lock.
 * Version locks also keep a process-wide table of holders, guarded by one mutex, from which a
 * refused caller learns what work is running. Object locks go through a folder handle opened on
 * first use.
 */
#include "data/lock.hpp"

#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "platform/lock_file.hpp"
#include "platform/paths.hpp"

namespace qh {

// The count of exceptions in flight is stored so the destructor can compare against it. A guard
// made while one exception is already unwinding stores 1, and leaving normally with the count
// still at 1 does not poison the mutex.
RecoverGuard::RecoverGuard(RecoverableMutex& m) : mutex_(&m), uncaught_at_entry_(std::uncaught_exceptions()) {
    mutex_->lock();
}

RecoverGuard::~RecoverGuard() {
    if (!mutex_) return;
    // Released while an exception unwinds through the holder: the data may be half-changed.
    if (std::uncaught_exceptions() > uncaught_at_entry_) mutex_->mark_poisoned();
    // Unlocking comes after the mark, so the next holder already sees it.
    mutex_->unlock();
}

RecoverGuard::RecoverGuard(RecoverGuard&& other) noexcept
    : mutex_(other.mutex_), uncaught_at_entry_(other.uncaught_at_entry_) {
    // The emptied source makes its destructor return early, so the mutex is unlocked once, by the
    // new guard.
    other.mutex_ = nullptr;
}

RecoverGuard lock_or_recover(RecoverableMutex& m) {
    RecoverGuard guard(m);
    // Read only once the mutex is held, so a holder that unwound while this call was waiting is
    // noticed too.
    if (m.poisoned()) QH_WARN(QH_TARGET("lock"), "recovering from poisoned mutex");
    return guard;
}

Result<LockFile> open_lock_file(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to make.
    if (!parent.empty()) {
        if (const std::error_code ec = platform::make_folders(parent)) return fail(LauncherError::io(ec));
    }
    auto fd = platform::open_lock_fd(path);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    return LockFile(std::move(*fd));
}

namespace {

Result<LockFile> take(const std::filesystem::path& path, platform::LockMode mode, bool wait) {
    auto file = open_lock_file(path);
    if (!file) return file;
    const int err = platform::lock_fd(file->fd(), mode, wait);
    if (err == 0) return file;
    // The failed handle closes here.
    if (!wait) return fail(LauncherError::already_locked());
    return fail(LauncherError::io_errno(err));
}

}  // namespace

Result<LockFile> try_lock_file(const std::filesystem::path& path) {
    return take(path, platform::LockMode::Exclusive, false);
}

Result<LockFile> lock_file_exclusive(const std::filesystem::path& path) {
    return take(path, platform::LockMode::Exclusive, true);
}

Result<LockFile> lock_store_shared(const std::filesystem::path& root) {
    return take(store_lock_path(root), platform::LockMode::Shared, true);
}

namespace {

struct VersionHolder {
    std::uint64_t id;
    std::string version;
    VersionWork work;
};

// The holders of version locks in this process, by lock path. An entry is added once its lock
// is taken and goes before the lock is given up, both under the mutex, so a refused try sees
// the holder whenever it runs here.
struct VersionHolders {
    std::mutex mutex;
    std::map<std::string, VersionHolder> held;
    // Starts at 1 because an id of 0 in a VersionHold means there is nothing to release.
    std::uint64_t next_id = 1;
};

VersionHolders& version_holders() {
    static VersionHolders h;
    return h;
}

std::uint64_t register_holder(const std::string& key, std::string_view version, VersionWork work) {
    auto& h = version_holders();
    std::lock_guard hold(h.mutex);
    const std::uint64_t id = h.next_id++;
    h.held[key] = VersionHolder{id, std::string(version), work};
    return id;
}

}  // namespace

std::string version_busy_text(std::string_view version, VersionWork work) {
    switch (work) {
        case VersionWork::Install: return fmt::format("{} is being installed", version);
        case VersionWork::Repair: return fmt::format("{} is being repaired", version);
        case VersionWork::Delete: return fmt::format("{} is being deleted", version);
        case VersionWork::Launch: return fmt::format("{} is being started", version);
    }
    // Reached only by a value outside the enumerators, since each case returns.
    program_fault("version_busy_text: invalid work");
}

VersionHold::VersionHold(VersionHold&& other) noexcept
    : file_(std::move(other.file_)), key_(std::move(other.key_)), id_(std::exchange(other.id_, 0)) {}

VersionHold::~VersionHold() { release(); }

void VersionHold::release() {
    if (id_ == 0) return;
    auto& h = version_holders();
    std::lock_guard hold(h.mutex);
    // The id must match as well as the path: a hold with id 7 leaves an entry with id 8 alone.
    if (auto it = h.held.find(key_); it != h.held.end() && it->second.id == id_) h.held.erase(it);
    id_ = 0;
    // Unlocked while the table's mutex is still held. Otherwise a try could run between the two
    // steps, find the file locked and have no entry to name.
    release_lock_file(std::move(file_));
}

Result<VersionHold> try_hold_version(const std::filesystem::path& root, std::string_view version, VersionWork work) {
    const std::filesystem::path path = install_lock_path(root, version);
    const std::string key = path.string();
    QH_TRY_ASSIGN(auto file, open_lock_file(path));
    auto& h = version_holders();
    // Held across both the lock attempt and the table access, so release() cannot come between
    // them. The attempt does not wait, which keeps this short.
    std::unique_lock hold(h.mutex);
    if (const int err = platform::lock_fd(file.fd(), platform::LockMode::Exclusive, false); err != 0) {
        const auto it = h.held.find(key);
        // Without an entry under this path there is no work to name, so the refusal is the plain
        // one.
        if (it == h.held.end()) return fail(LauncherError::already_locked());
        return fail(LauncherError::already_locked(version_busy_text(it->second.version, it->second.work)));
    }
    // Repeats the steps of register_holder, which would lock the same non-recursive mutex a second
    // time.
    const std::uint64_t id = h.next_id++;
    h.held[key] = VersionHolder{id, std::string(version), work};
    return VersionHold(std::move(file), key, id);
}

Result<VersionHold> hold_version(const std::filesystem::path& root, std::string_view version, VersionWork work) {
    const std::filesystem::path path = install_lock_path(root, version);
    // The wait happens before the table's mutex is taken. Waiting with it held would block a
    // holder in this process inside release(), which needs that mutex to give the lock up.
    QH_TRY_ASSIGN(auto file, lock_file_exclusive(path));
    std::string key = path.string();
    const std::uint64_t id = register_holder(key, version, work);
    return VersionHold(std::move(file), std::move(key), id);
}

StoreObjectLocks::StoreObjectLocks(std::filesystem::path root) : root_(std::move(root)) {}
// Defined here because destroying the unique_ptr needs the full Folder type, which the header only
// declares.
StoreObjectLocks::~StoreObjectLocks() = default;

Result<LockFile> StoreObjectLocks::exclusive(std::string_view sha256) {
    const platform::Folder* folder = nullptr;
    {
        std::lock_guard hold(mutex_);
        if (!folder_) {
            auto opened = platform::Folder::open_within(store_hash_locks_dir(root_), {});
            // folder_ stays empty on failure, so the next call tries to open the folder again.
            if (!opened) return fail(LauncherError::io_errno(opened.error()));
            folder_ = std::make_unique<platform::Folder>(std::move(*opened));
        }
        // Once set, folder_ is not replaced, so the pointer stays good after the mutex is let go.
        // Waiting for a stripe outside the mutex lets threads after other stripes go on.
        folder = folder_.get();
    }
    auto fd = folder->open_lock(store_hash_lock_name(sha256));
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    LockFile file(std::move(*fd));
    if (const int err = platform::lock_fd(file.fd(), platform::LockMode::Exclusive, true); err != 0)
        return fail(LauncherError::io_errno(err));
    return file;
}

void release_lock_file(LockFile&& file) {
    LockFile held = std::move(file);
    if (held.is_open()) platform::unlock_fd(held.fd());
}

void release_launcher_lock(LauncherLockSlot& slot) {
    auto guard = lock_or_recover(slot.mutex);
    std::optional<LockFile> file;
    // Swapping empties the slot before the release, so a second call finds nothing to do.
    file.swap(slot.file);
    if (file) release_lock_file(std::move(*file));
}

}  // namespace qh
