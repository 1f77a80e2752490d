/*
 * Wraps Linux file calls so that failures come back as errno values, or inside an expected or a
 * TreeRemoval. A Folder pairs an open descriptor with the path it was reached by: its methods look
 * entries up from the descriptor, while the path labels results and messages. Both forms of tree
 * removal end in remove_tree_at, which works downwards by descriptor, compares each folder's
 * MountKey with that of the folder the removal started from, and gathers what stayed behind in one
 * shared TreeRemoval.
 */
#include "platform/files.hpp"
#include "platform/fd.hpp"
#include "platform/sys_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace qh::platform {
namespace {

// Symlink can come out only when the caller's stat call did not follow links; FIFOs, sockets and
// devices all become Other.
FileStat from_stat(const struct stat& st) {
    FileStat out;
    if (S_ISREG(st.st_mode)) out.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode)) out.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode)) out.kind = FileKind::Symlink;
    else out.kind = FileKind::Other;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    // Seconds and nanoseconds become one signed count: 2 s and 5 ns give 2000000005. The cast
    // comes first so that the product is computed in 64 bits.
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    out.owner = static_cast<std::uint32_t>(st.st_uid);
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    return out;
}

// Copies everything from `in` to `out`: in-kernel where the file systems allow it.
int copy_bytes(int in, int out) {
    for (;;) {
        // The null offsets make the kernel use and advance the positions of both descriptors,
        // which lets the loop further down carry on from the same place. A call moves at most 1
        // GiB; a shorter count just goes round again.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors say that the call cannot serve this pair of files, so plain reads and
        // writes take over. Others, such as ENOSPC, would strike those as well and are returned.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return errno;
    }
    // Whatever copy_file_range managed is already in `out`, and both offsets moved with it.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const auto n = read_some(in, buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) return 0;
        if (const int err = write_all(out, {buf.data(), *n}); err != 0) return err;
    }
}

// Where a folder lives: its device and, where the kernel tells it, its mount. A bind mount of
// a folder of the same file system has the device of its parent and another mount id.
struct MountKey {
    std::uint64_t device = 0;
    std::uint64_t mount = 0;
    // While this is false, `mount` has no meaning and is not compared.
    bool has_mount = false;

    // The mount ids decide only when both sides have one: device 8 with mount 30 differs from
    // device 8 with mount 41, but equals device 8 without a mount id.
    bool same_as(const MountKey& o) const {
        return device == o.device && (!has_mount || !o.has_mount || mount == o.mount);
    }
};

std::expected<MountKey, int> mount_key(int fd) {
    struct statx stx{};
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so no path is looked up
    // a second time.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &stx) == 0) {
        MountKey key;
        key.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
        // The kernel sets this bit in the mask only when it filled in the mount id; without it the
        // device alone is compared.
        key.has_mount = (stx.stx_mask & STATX_MNT_ID) != 0;
        key.mount = stx.stx_mnt_id;
        return key;
    }
    // Only a missing statx leads to fstat, which knows the device but no mount; other errors go to
    // the caller.
    if (errno != ENOSYS) return std::unexpected(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return MountKey{static_cast<std::uint64_t>(st.st_dev), 0, false};
}


// The first failure is kept and later ones are dropped, so `failed` and `error` belong together.
// `err` must not be 0, since a zero error code reads as no failure.
void note_failure(TreeRemoval& out, const std::filesystem::path& where, int err) {
    if (out.error) return;
    out.failed = where;
    out.error = std::error_code(err, std::system_category());
}

// Removes the entry `name` of `dir` (shown as `shown`) with its content; true when it is gone.
// A folder that cannot be emptied is left without a failure of its own: what stopped it is
// already in `out`.
bool remove_tree_at(int dir, const char* name, const std::filesystem::path& shown, const MountKey& anchor,
                    TreeRemoval& out) {
    struct stat st{};
    // The entry itself is examined, so a link to a folder takes the non-folder branch below and
    // only the link is unlinked.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that vanished meanwhile counts as removed, here and at the later steps, since
        // the wanted state is reached.
        if (errno == ENOENT) return true;
        note_failure(out, shown, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
        note_failure(out, shown, errno);
        return false;
    }
    // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
    Fd fd(openat_retry(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT) return true;
        note_failure(out, shown, errno);
        return false;
    }
    auto key = mount_key(fd.get());
    if (!key) {
        note_failure(out, shown, key.error());
        return false;
    }
    // Tested on the opened folder before its entries are listed, so nothing on the other mount is
    // touched. The false result also keeps every folder above it, up to the entry the removal
    // began with.
    if (!key->same_as(anchor)) {
        out.other_file_systems.push_back(shown);
        return false;
    }
    // The listing owns a duplicate; `fd` stays for the removals below.
    const int listing = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) {
        note_failure(out, shown, errno);
        return false;
    }
    // On success the stream owns `listing` and closedir closes it; on failure it still has to be
    // closed here.
    DIR* d = ::fdopendir(listing);
    if (!d) {
        note_failure(out, shown, errno);
        ::close(listing);
        return false;
    }
    // All names are collected before the first removal, so the listing is not read while its
    // folder changes, and its descriptor is closed before the recursion opens more.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    bool emptied = true;
    // The `&=` runs the call for every name, where a short-circuit would stop at the first false.
    // With a, b and c where b fails, c is still removed and `emptied` ends false.
    for (const auto& n : names) emptied &= remove_tree_at(fd.get(), n.c_str(), shown / n, anchor, out);
    fd.reset();
    if (!emptied) return false;
    // An entry added after the listing makes this fail with ENOTEMPTY, which is recorded like
    // other failures.
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    note_failure(out, shown, errno);
    return false;
}

}  // namespace

FileStat file_stat_from(const struct stat& st) { return from_stat(st); }

std::expected<FileStat, int> file_stat(const std::filesystem::path& path, bool follow_links) {
    struct stat st{};
    // A dangling link fails with ENOENT when followed, and is described as a Symlink when not.
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    return from_stat(st);
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int make_installed_mode(const std::filesystem::path& path) {
    return ::chmod(path.c_str(), 0744) == 0 ? 0 : errno;
}

int set_modified_time(const std::filesystem::path& path, std::int64_t unix_seconds) {
    // The first element is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time with zero nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::expected<Folder, int> Folder::open(const std::filesystem::path& path, bool follow_final_link) {
    auto opened = open_folder(path, follow_final_link);
    if (!opened) return std::unexpected(opened.error());
    return Folder(std::move(*opened), path);
}

std::expected<Folder, int> Folder::open_within(const std::filesystem::path& base,
                                                 std::span<const std::string> components) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(ec.value());
    // A link at `base` is followed because the caller vouches for that path; the components below
    // go through make_child, which does not follow them.
    auto current = open(base, true);
    if (!current) return std::unexpected(current.error());
    for (const auto& name : components) {
        auto next = current->make_child(name);
        if (!next) return std::unexpected(next.error());
        // Only the folder reached last stays open. For "a" and "b" the path grows from base to
        // base/a to base/a/b; without components the result is base itself.
        current = std::move(next);
    }
    return current;
}

std::expected<std::vector<std::string>, int> Folder::names() const {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and fd_ stays
    // open. Both share one read position, hence the rewind: without it a second call would begin
    // where the first one ended.
    const int listing = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(listing);
    if (!d) {
        // Saved before the close, which may overwrite errno.
        const int err = errno;
        ::close(listing);
        return std::unexpected(err);
    }
    ::rewinddir(d);
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

std::expected<Folder, int> Folder::child(const std::string& name) const {
    auto next = open_folder_at(fd_.get(), name.c_str());
    if (!next) return std::unexpected(next.error());
    return Folder(std::move(*next), path_ / name);
}

std::expected<Folder, int> Folder::make_child(const std::string& name) const {
    // Opened first: a folder that is there costs no mkdir, which locks this folder against
    // every other thread making or linking entries in it.
    if (auto there = child(name); there || there.error() != ENOENT) return there;
    // EEXIST means that another thread or process made the entry after the first attempt, so it is
    // opened like one that was there all along.
    if (const int err = make_folder_at(fd_.get(), name.c_str(), 0755); err != 0 && err != EEXIST)
        return std::unexpected(err);
    // The new folder is opened by the same rules, so a link put in its place meanwhile is refused
    // rather than entered.
    return child(name);
}

std::filesystem::path Folder::via(const std::string& name) const {
    // With descriptor 7 and the name "x" this gives /proc/self/fd/7/x; an empty name gives the
    // folder itself. `name` must be relative, as joining an absolute path would replace the
    // prefix.
    std::filesystem::path p = "/proc/self/fd/" + std::to_string(fd_.get());
    return name.empty() ? p : p / name;
}

std::expected<FileStat, int> Folder::entry(const std::string& name) const {
    struct stat st{};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return from_stat(st);
}

int Folder::remove_entry(const std::string& name) const {
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int Folder::rename_entry(const std::string& from, const std::string& to) const {
    // renameat replaces an existing file at `to` in one step, so a reader finds either the old
    // file or the new one.
    return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? 0 : errno;
}

bool Folder::is_other_file_system(const std::string& name) const {
    Fd fd(openat_retry(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return false;
    auto mine = mount_key(fd_.get());
    auto theirs = mount_key(fd.get());
    // False also covers a mount key that could not be read, so it does not prove that both are on
    // one file system.
    return mine && theirs && !theirs->same_as(*mine);
}

TreeRemoval Folder::remove_tree(const std::string& name) const {
    TreeRemoval out;
    // The anchor is this folder and not the named entry, so an entry that is itself a mount point
    // is left in place too.
    auto anchor = mount_key(fd_.get());
    if (!anchor) {
        note_failure(out, path_ / name, anchor.error());
        return out;
    }
    remove_tree_at(fd_.get(), name.c_str(), path_ / name, *anchor, out);
    return out;
}

TreeRemoval remove_tree(const std::filesystem::path& path) {
    // For "a/b" the folder "a" is opened and "b" removed from it; a bare "b" is removed from the
    // current folder. Links on the way to the parent are followed.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto folder = Folder::open(parent, true);
    if (!folder) {
        TreeRemoval out;
        // Without the parent there is nothing to remove, so the result stays empty and counts as
        // complete.
        if (folder.error() != ENOENT) note_failure(out, path, folder.error());
        return out;
    }
    return folder->remove_tree(path.filename().string());
}

int remove_empty_folder(const std::filesystem::path& path) {
    // AT_REMOVEDIR on a link fails (ENOTDIR): only a real folder goes.
    return ::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::string TreeRemoval::describe() const {
    std::string text;
    for (const auto& p : other_file_systems) {
        // The separator goes in only before a later part, so two folders left and one failure give
        // three parts joined by "; ".
        if (!text.empty()) text += "; ";
        text += "left " + p.string() + " in place: it is on another file system";
    }
    if (error) {
        if (!text.empty()) text += "; ";
        text += "could not remove " + failed.string() + ": " + error.message();
    }
    return text;
}

int Folder::link_from(const std::filesystem::path& source, const std::string& name) const {
    // Flag 0: a source that is a link is linked as the link, never as what it points to.
    return ::linkat(AT_FDCWD, source.c_str(), fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int Folder::link_from(const Folder& from, const std::string& from_name, const std::string& name) const {
    // Both names are looked up from open descriptors. The two folders must be on the same mount,
    // otherwise linkat fails with EXDEV.
    return ::linkat(from.fd_.get(), from_name.c_str(), fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

std::expected<Fd, int> Folder::open_lock(const std::string& name, unsigned mode) const {
    // Without O_EXCL an existing lock file is opened again, so that every process gets the same
    // one; `mode` counts only when the file is created. No lock is taken here.
    Fd fd(openat_retry(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.ok()) return std::unexpected(errno);
    return fd;
}

int Folder::copy_from(const std::filesystem::path& source, const std::string& name) const {
    auto in = open_for_read_nonblocking(source);
    if (!in) return in.error();
    struct stat st{};
    if (::fstat(in->get(), &st) != 0) return errno;
    // The type is read from the open descriptor, so the file checked is the file copied, whatever
    // happens to the path meanwhile.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // An existing entry fails with EEXIST and returns before the cleanup below, which therefore
    // removes only a file made here. The mode comes from the source, less the umask.
    Fd out(openat_retry(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 07777));
    if (!out.ok()) return errno;
    int err = copy_bytes(in->get(), out.get());
    // Closing can report a write error that came late, so it counts as a failed copy; an earlier
    // copy error takes precedence.
    if (const int closed = out.close(); err == 0) err = closed;
    if (err != 0) ::unlinkat(fd_.get(), name.c_str(), 0);
    return err;
}

}  // namespace qh::platform
