/*
 * Wraps std::filesystem calls in their error_code forms, so that a file system failure comes back
 * as a value instead of an exception. Where there is a result to give, it travels in an expected
 * beside the error; the plain operations return just the code.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdio>

namespace qh::platform {

namespace fs = std::filesystem;

std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

std::error_code make_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The bool of create_directories is dropped: it is false for a folder that already existed,
    // which is no failure.
    return ec;
}

int remove_path(const fs::path& path) {
    // remove(3): unlink for a file or link, rmdir for a folder.
    if (std::remove(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

std::expected<bool, std::error_code> exists_nofollow(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // A missing entry (or a file where a folder on the way should be) is known not to exist.
    if (st.type() == fs::file_type::none) return std::unexpected(ec);
    // The type decides, not ec, which may be set for a missing entry too. A dangling link counts
    // as existing, since its target is never looked at.
    return fs::exists(st);
}

std::expected<fs::file_time_type, std::error_code> modified_time(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::unexpected(ec);
    return written;
}

int set_mode(const fs::path& path, fs::perms mode) {
    std::error_code ec;
    // With replace, bits absent from the mode are cleared, not kept.
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    return ec.value();
}

std::expected<fs::path, std::error_code> temp_folder() {
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    return dir;
}

std::expected<fs::path, std::error_code> canonical_path(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return out;
}

std::expected<fs::path, std::error_code> weakly_canonical_path(const fs::path& path) {
    std::error_code ec;
    auto out = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return out;
}

}  // namespace qh::platform
