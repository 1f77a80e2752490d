/*
 * Creates new files, opens existing regular ones for reading, makes and finds private temporary
 * folders, and locates the running executable. NewFile and SourceFile each own one descriptor,
 * obtained by a factory that either succeeds fully or returns an error code. make_private_dir and
 * earlier_private_dirs share private_dir_base, so a later run looks where an earlier one created
 * its folders, as long as the environment gives the same base.
 */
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

}  // namespace

std::expected<NewFile, std::error_code> NewFile::create(const std::filesystem::path& path, unsigned mode) {
    // With O_CREAT, O_EXCL makes an existing name fail with EEXIST, even a dangling link, so
    // nothing already there is opened or truncated.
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
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the kind is
    // checked afterwards on the descriptor, so a rename in between cannot change the answer.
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

namespace {

// Where private folders go: $XDG_RUNTIME_DIR when that is an absolute folder of this user,
// else the temporary folder.
std::expected<std::filesystem::path, std::error_code> private_dir_base() {
    // A relative value is ignored, since it would depend on the working directory.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        struct stat st {};
        if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return std::filesystem::path(run);
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    return base;
}

}  // namespace

// Finding nothing and failing to look both give an empty list, so callers cannot tell them apart.
std::vector<std::filesystem::path> earlier_private_dirs(std::string_view prefix) {
    std::vector<std::filesystem::path> out;
    auto base = private_dir_base();
    if (!base) return out;
    auto folder = Folder::open(*base, true);
    if (!folder) return out;
    auto names = folder->names();
    if (!names) return out;
    for (const auto& name : *names) {
        // The 6 matches the XXXXXX that make_private_dir appends: the prefix "run-" accepts names
        // of exactly 10 characters.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        struct stat st {};
        if (::lstat((*base / name).c_str(), &st) != 0) continue;
        // lstat does not follow links, so a link to a folder is skipped here. The 07777 mask also
        // covers the setuid, setgid and sticky bits, so 01700 is refused.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) continue;
        out.push_back(*base / name);
    }
    return out;
}

std::expected<std::filesystem::path, std::error_code> make_private_dir(std::string_view prefix) {
    auto base_dir = private_dir_base();
    if (!base_dir) return std::unexpected(base_dir.error());
    const std::filesystem::path& base = *base_dir;
    // mkdtemp makes the folder 0700 with a name nobody could have taken before.
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's inside templ itself, which is why the string must be writable and
    // is returned afterwards.
    if (!::mkdtemp(templ.data())) return std::unexpected(errno_code(errno));
    return std::filesystem::path(templ);
}

std::expected<std::filesystem::path, std::error_code> current_exe() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(errno_code(errno));
        // readlink cuts a long target without an error and adds no terminator, so a completely
        // filled buffer may hold a partial path: 4096 bytes returned into 4096 means another try
        // with 8192.
        if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace qh::platform
