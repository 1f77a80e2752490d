#include "platform/files.hpp"
#include "platform/fd.hpp"
#include "platform/sys_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace qh::platform {
namespace {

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
    return out;
}

// Copies everything from `in` to `out`: in-kernel where the file systems allow it.
int copy_bytes(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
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

int remove_tree_at(int dir, const char* name) {
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
    const int fd = openat_retry(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    while (err == 0) {
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (!e) {
            err = errno;
            break;
        }
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        err = remove_tree_at(fd, e->d_name);
    }
    ::closedir(listing);
    if (err != 0) return err;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

FileStat file_stat_from(const struct stat& st) { return from_stat(st); }

std::expected<FileStat, int> file_stat(const std::filesystem::path& path, bool follow_links) {
    struct stat st{};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    return from_stat(st);
}

std::expected<std::uint64_t, int> regular_file_link_count(const std::filesystem::path& path) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st{};
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return static_cast<std::uint64_t>(st.st_nlink);
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int make_installed_mode(const std::filesystem::path& path) {
    return ::chmod(path.c_str(), 0744) == 0 ? 0 : errno;
}

std::expected<Folder, int> Folder::open_within(const std::filesystem::path& base,
                                                 std::span<const std::string> components) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(ec.value());
    auto opened = open_folder(base, true);
    if (!opened) return std::unexpected(opened.error());
    Folder current(std::move(*opened));
    for (const auto& name : components) {
        if (const int err = make_folder_at(current.fd_.get(), name.c_str(), 0755); err != 0 && err != EEXIST)
            return std::unexpected(err);
        auto next = open_folder_at(current.fd_.get(), name.c_str());
        if (!next) return std::unexpected(next.error());
        current = Folder(std::move(*next));
    }
    return current;
}

std::expected<FileStat, int> Folder::entry(const std::string& name) const {
    struct stat st{};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return from_stat(st);
}

int Folder::remove_entry(const std::string& name) const {
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int Folder::remove_tree(const std::string& name) const { return remove_tree_at(fd_.get(), name.c_str()); }

int Folder::link_from(const std::filesystem::path& source, const std::string& name) const {
    // Flag 0: a source that is a link is linked as the link, never as what it points to.
    return ::linkat(AT_FDCWD, source.c_str(), fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int Folder::copy_from(const std::filesystem::path& source, const std::string& name) const {
    auto in = open_for_read_nonblocking(source);
    if (!in) return in.error();
    struct stat st{};
    if (::fstat(in->get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    Fd out(openat_retry(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 07777));
    if (!out.ok()) return errno;
    int err = copy_bytes(in->get(), out.get());
    if (const int closed = out.close(); err == 0) err = closed;
    if (err != 0) ::unlinkat(fd_.get(), name.c_str(), 0);
    return err;
}

}  // namespace qh::platform
