#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fd.hpp"
#include "platform/sys_detail.hpp"

namespace qh::platform {
namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// Deletes everything inside the open folder `dirfd`; `first` keeps the first failure.
void remove_contents(int dirfd, std::error_code& first) {
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
        if (!first) first = errno_code(errno);
        ::close(dirfd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int fd = ::dirfd(dir);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && !first) first = errno_code(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                remove_contents(child, first);
            } else if (errno != ENOENT && !first) {
                first = errno_code(errno);
            }
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno_code(errno);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
            first = errno_code(errno);
        }
    }
    ::closedir(dir);
}

}  // namespace

std::expected<NewFile, std::error_code> NewFile::create(const std::filesystem::path& path, unsigned mode) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return std::unexpected(errno_code(errno));
    return NewFile(std::move(fd));
}

std::error_code NewFile::write_all(std::string_view bytes) {
    const int err = platform::write_all(fd_.get(), bytes);
    return err == 0 ? std::error_code{} : errno_code(err);
}

std::expected<std::uint64_t, std::error_code> NewFile::seek(std::int64_t offset, int whence) {
    const off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    if (r < 0) return std::unexpected(errno_code(errno));
    return static_cast<std::uint64_t>(r);
}

std::error_code NewFile::close() {
    const int err = fd_.close();
    return err == 0 ? std::error_code{} : errno_code(err);
}

std::expected<SourceFile, std::error_code> SourceFile::open(const std::filesystem::path& path) {
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(errno_code(errno));
    auto st = fd_status(fd.get());
    if (!st) return std::unexpected(errno_code(st.error()));
    if (st->kind != FileKind::Regular) return std::unexpected(errno_code(EINVAL));
    return SourceFile(std::move(fd));
}

std::expected<std::size_t, std::error_code> SourceFile::read(char* buf, std::size_t size) {
    auto n = read_some(fd_.get(), buf, size);
    if (!n) return std::unexpected(errno_code(n.error()));
    return *n;
}

bool is_regular_file_nofollow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::filesystem::path, std::error_code> make_private_dir(std::string_view prefix) {
    std::filesystem::path base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        struct stat st {};
        if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) base = run;
    }
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) return std::unexpected(ec);
    }
    // mkdtemp makes the folder 0700 with a name nobody could have taken before.
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return std::unexpected(errno_code(errno));
    return std::filesystem::path(templ);
}

std::expected<std::filesystem::path, std::error_code> current_exe() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(errno_code(errno));
        if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::error_code remove_tree_nofollow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : errno_code(errno);
    std::error_code first;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno_code(errno);
        remove_contents(fd, first);
        if (::rmdir(path.c_str()) != 0 && !first) first = errno_code(errno);
    } else if (::unlink(path.c_str()) != 0) {
        first = errno_code(errno);
    }
    return first;
}

}  // namespace qh::platform
