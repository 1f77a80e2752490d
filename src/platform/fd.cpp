/*
 * Wraps Linux calls on descriptors, folder entries and eventfds so that callers get an owning Fd
 * or an errno value. Most opens pass through open_path or open_entry, which differ in whether the
 * name is taken from a path or from an open folder. The two folder readers share read_level, which
 * sorts entries into files and folders: walk_files_below enters the folders it is given,
 * read_folder_level just collects their names.
 */
#include "platform/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sys_detail.hpp"

namespace qh::platform {
namespace {

Opened opened(int fd) {
    // errno is read here, so nothing that could change it may run between the failed call and this
    // one.
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

Opened open_path(const char* path, int flags, mode_t mode = 0) { return opened(open_retry(path, flags, mode)); }

Opened open_entry(int dir, const char* name, int flags, mode_t mode = 0) {
    return opened(openat_retry(dir, name, flags, mode));
}

// A folder entry that may be a folder: the folder opened without following a link, or -1.
// The entry's type from the folder listing spares a metadata query where the file system
// gives it.
int open_child_folder(DIR* dir, const dirent* e) {
    // Opened relative to the listed folder, so the path above is not resolved again; a link put in
    // the entry's place since the listing makes the open fail.
    return ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Without this the walk would enter the same folder again and climb into its parent.
bool skip_dots(const dirent* e) { return std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0; }

// Calls `on_file` with each entry of `dir` that is neither a folder nor a link, and
// `on_folder` with each folder's name.
template <class OnFile, class OnFolder>
void read_level(DIR* dir, OnFile&& on_file, OnFolder&& on_folder) {
    while (dirent* e = ::readdir(dir)) {
        if (skip_dots(e)) continue;
        if (e->d_type == DT_DIR) {
            // The entry is valid until the next readdir on this folder, so a callback must use it
            // at once or copy the name.
            on_folder(e);
            continue;
        }
        if (e->d_type == DT_LNK) continue;
        struct stat st{};
        // Files come here for their metadata, and so do entries whose type the file system left as
        // DT_UNKNOWN; that is why links and folders are tested once more below.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            on_folder(e);
            continue;
        }
        on_file(file_stat_from(st));
    }
}

// Takes over `dir_fd`, which is closed in all cases.
void walk_open_folder(int dir_fd, const std::function<void(const FileStat&)>& on_entry) {
    // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours
    // to close.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    read_level(dir, on_entry, [&](const dirent* e) {
        // The parent stays open while a child is walked, so depth costs descriptors: a file three
        // folders below the root is reached with four open.
        if (const int child = open_child_folder(dir, e); child >= 0) walk_open_folder(child, on_entry);
    });
    ::closedir(dir);
}

int open_walk_root(const std::filesystem::path& folder, bool follow_final_link) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW));
}

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close() {
    if (fd_ < 0) return 0;
    // The field is cleared before the outcome is known, so neither a second call nor the
    // destructor can close a number the system has since handed out again.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno != EINTR ? errno : 0;
}

Opened open_for_read(const std::filesystem::path& path) { return open_path(path.c_str(), O_RDONLY | O_CLOEXEC); }

Opened open_for_read_nonblocking(const std::filesystem::path& path, bool follow_final_link) {
    return open_path(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW));
}

Opened open_for_write(const std::filesystem::path& path, WriteOpen how, unsigned mode) {
    int flags = O_WRONLY | O_CLOEXEC;
    switch (how) {
        case WriteOpen::Append: flags |= O_APPEND; break;
        case WriteOpen::AppendOrCreate: flags |= O_APPEND | O_CREAT; break;
        case WriteOpen::AppendNoFollow: flags |= O_APPEND | O_NOFOLLOW; break;
        // No O_APPEND here: on Linux pwrite to an append descriptor goes to the end of the file
        // whatever offset it is given.
        case WriteOpen::InPlace: flags |= O_NOFOLLOW; break;
        case WriteOpen::Truncate: flags |= O_CREAT | O_TRUNC; break;
        case WriteOpen::TruncateNoFollow: flags |= O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    }
    return open_path(path.c_str(), flags, static_cast<mode_t>(mode));
}

Opened open_folder(const std::filesystem::path& path, bool follow_final_link) {
    return open_path(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW));
}

Opened open_folder_at(int dir, const char* name) {
    return open_entry(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int make_folder_at(int dir, const char* name, unsigned mode) {
    // The process umask still applies: 0755 under a umask of 077 gives 0700.
    return ::mkdirat(dir, name, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

Opened create_file_at(int dir, const char* name, unsigned mode) {
    // For a FIFO without a reader, O_NONBLOCK makes the open fail with ENXIO instead of waiting
    // for one.
    return open_entry(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      static_cast<mode_t>(mode));
}

Opened create_or_open_file_at(int dir, const char* name, unsigned mode) {
    return open_entry(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
}

int set_file_length(int fd, std::uint64_t length) {
    for (;;) {
        // A length past the current end extends the file with zeros.
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

Opened duplicate(int fd) {
    auto copy = opened(::dup(fd));
    // dup does not carry the close-on-exec flag over to the copy. The file position, though, is
    // shared by both descriptors.
    if (copy) ::fcntl(copy->get(), F_SETFD, FD_CLOEXEC);
    return copy;
}

std::expected<FileStat, int> fd_status(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return file_stat_from(st);
}

std::expected<std::size_t, int> read_some(int fd, void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        // Fewer bytes than asked for is a normal result; just 0 means the end, provided size is
        // above 0.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

bool read_exact_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        // pread may deliver less than asked, so the rest is fetched from the advanced offset: 100
        // bytes may come as 60 and then 40.
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // Reaching the end leaves errno as it was, and an old value would look like a read
            // error to the caller.
            errno = 0;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

int write_all(int fd, std::string_view data, std::size_t piece) {
    while (!data.empty()) {
        // With a piece of 64, 150 bytes go out as 64, 64 and 22 if no write falls short. The piece
        // must be above 0, or the loop would never advance.
        const ssize_t n = ::write(fd, data.data(), std::min(data.size(), piece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int write_all_at(int fd, std::string_view data, std::uint64_t offset, std::size_t piece) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), std::min(data.size(), piece), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Data and offset advance by what was really written, so a short write goes on where it
        // stopped.
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

void advise_sequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int sync_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// Gives no promise that the data has reached the disk, so a sync is still needed for that. A
// length of 0 means up to the end of the file.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void set_close_on_exec(int fd) {
    // The present flags are read first so that setting one keeps the others.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Opened make_wakeup() {
    // The counter starts at 0, so poll does not report it readable before the first signal.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

void signal_wakeup(int fd) {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is full: it is readable already.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_wakeup(int fd) {
    std::uint64_t count = 0;
    // One read returns the whole count and resets it, so several signals before a drain make a
    // single wake-up. An empty counter gives EAGAIN, which ends the loop.
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    // An existing file at the target is replaced in one step; a target on another file system
    // fails with EXDEV.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void walk_files_below(const std::filesystem::path& folder, const std::function<void(const FileStat&)>& on_entry,
                      bool follow_final_link) {
    const int fd = open_walk_root(folder, follow_final_link);
    // A root that cannot be opened looks to the caller like an empty folder.
    if (fd < 0) return;
    walk_open_folder(fd, on_entry);
}

FolderLevel read_folder_level(const std::filesystem::path& folder, bool follow_final_link) {
    FolderLevel level;
    const int fd = open_walk_root(folder, follow_final_link);
    if (fd < 0) return level;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return level;
    }
    read_level(
        dir, [&](const FileStat& st) { level.files.push_back(st); },
        [&](const dirent* e) { level.folders.emplace_back(e->d_name); });
    ::closedir(dir);
    return level;
}

}  // namespace qh::platform
