/*
 * Reads a whole regular file through one descriptor, so the type and size checks apply to the very
 * file that is then read. The public readers share read_opened, which opens, checks the metadata
 * and then reads in chunks; a refusal at any step drops the bytes gathered so far. They differ in
 * whether a final link is followed, whether metadata comes back and how much of the failure the
 * caller sees.
 */
#include "platform/read_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/sys_detail.hpp"

namespace qh {
namespace {

std::unexpected<ReadFailure> refuse(ReadRefusal reason, LauncherError error) {
    return std::unexpected(ReadFailure{reason, std::move(error)});
}

std::expected<std::string, ReadFailure> read_opened(const std::filesystem::path& path, std::size_t max_bytes,
                                                    bool follow_final_link, platform::FileStat* stat_out) {
    // Without blocking: opening a FIFO must not wait for a writer.
    auto opened = platform::open_for_read_nonblocking(path, follow_final_link);
    if (!opened) return refuse(ReadRefusal::System, LauncherError::io_errno(opened.error()));
    const int fd = opened->get();
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refuse(ReadRefusal::System, LauncherError::io_errno(errno));
    if (stat_out) *stat_out = platform::file_stat_from(st);
    // A folder cannot be read, as read(2) would say.
    if (S_ISDIR(st.st_mode)) return refuse(ReadRefusal::System, LauncherError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
        return refuse(ReadRefusal::NotRegularFile, LauncherError::io_message(fmt::format("not a regular file: {}", path.string())));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return refuse(ReadRefusal::TooLarge,
                      LauncherError::io_message(fmt::format("file larger than {} bytes: {}", max_bytes, path.string())));
    std::string out;
    // Only a hint: the size may change after fstat, and files under /proc report 0, so the loop
    // below runs to end of file regardless.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const auto got = platform::read_some(fd, buf, sizeof buf);
        if (!got) return refuse(ReadRefusal::System, LauncherError::io_errno(got.error()));
        // With a cap of 100000 and 65536 bytes held, a chunk of 34464 still fits and one of 34465
        // is refused.
        const std::size_t n = *got;
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return refuse(ReadRefusal::TooLarge,
                          LauncherError::io_message(fmt::format("file larger than {} bytes: {}", max_bytes, path.string())));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_opened(path, max_bytes, true, nullptr);
}

std::expected<FileRead, ReadFailure> read_regular_file_no_link(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    // The stat is filled before the type and size checks, but a refusal returns the failure alone,
    // without metadata.
    auto bytes = read_opened(path, max_bytes, false, &out.stat);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.bytes = std::move(*bytes);
    return out;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto r = read_regular_file(path, max_bytes);
    // Drops the ReadRefusal; a caller that must tell TooLarge from System needs read_regular_file.
    if (!r) return fail(std::move(r.error().error));
    return std::move(*r);
}

}  // namespace qh
