/*
 * Prepares folders and files that only the current user can open. A folder is created or, if
 * already there, checked for type and owner before its mode is narrowed; a file is opened without
 * following a link and narrowed before its content is written. Callers make the folder first, as
 * writing a file creates no folders.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace qh::platform {

std::expected<void, PrivateDirFailure> claim_private_dir(const std::filesystem::path& dir) {
    const std::string name = dir.string();
    auto refuse = [](int err, std::string message) { return std::unexpected(PrivateDirFailure{err, std::move(message)}); };
    auto failed = [&](std::string_view step, std::string_view tail) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        return refuse(err, fmt::format("cannot {} {}{}: {}", step, name, tail, std::strerror(err)));
    };
    // EEXIST is no success yet: whatever stands there must still pass the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed("create", "");
    struct stat st{};
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return failed("inspect", "");
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, fmt::format("{} is not a folder", name));
    if (st.st_uid != ::getuid()) return refuse(EPERM, fmt::format("{} belongs to another user", name));
    // An older folder may have been made with the default mode.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return failed("make", " private");
    return {};
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(LauncherError::io(ec));
    // Only the errno value is passed on; the message naming the folder and step is dropped.
    if (auto claimed = claim_private_dir(dir); !claimed) return fail(LauncherError::io_errno(claimed.error().error));
    return {};
}

unsigned current_user_id() { return static_cast<unsigned>(::getuid()); }

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
    // O_NOFOLLOW covers just the last part of the path; links among the parent folders are still
    // followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(LauncherError::io_errno(errno));
    // A file that existed keeps its mode through O_CREAT; narrow it before the secret goes in.
    if (::fchmod(fd, 0600) != 0) {
        // close may overwrite errno, so the cause is kept before it.
        const int err = errno;
        ::close(fd);
        return fail(LauncherError::io_errno(err));
    }
    if (const int err = write_all(fd, content); err != 0) {
        ::close(fd);
        return fail(LauncherError::io_errno(err));
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return fail(LauncherError::io_errno(errno));
    return {};
}

}  // namespace qh::platform
