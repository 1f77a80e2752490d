// Reading many files of one folder for a check (verify): each opened by its path relative to
// the folder's descriptor, so that the folder's own path is looked up once, not per file, and
// read with as few calls as its size allows.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/fd.hpp"
#include "platform/file_stat.hpp"

namespace qh::platform {

struct OpenedForCheck {
    Fd fd;
    FileStat stat;
};

class CheckReader {
public:
    // The folder itself, following links as a path does.
    static std::expected<CheckReader, int> open(const std::filesystem::path& folder);

    // The entry at `relative` ("/" between components; links on the way are followed as the
    // path would follow them, a link as the last component fails with ELOOP), opened without
    // blocking and without becoming a controlling terminal, so a FIFO or a device never
    // hangs the caller; with the metadata of what was opened.
    std::expected<OpenedForCheck, int> open_entry(const std::string& relative) const;

private:
    explicit CheckReader(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Exactly `size` bytes from the start of `fd`, in reads of at most `block` bytes through
// `buffer`, each handed to `take`: 0, the errno value, or EIO when the file ends early.
template <class Take>
int read_whole(int fd, std::uint64_t size, char* buffer, std::size_t block, Take&& take) {
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - at));
        auto got = read_some(fd, buffer, want);
        if (!got) return got.error();
        if (*got == 0) return EIO;
        take(buffer, *got);
        at += *got;
    }
    return 0;
}

}  // namespace qh::platform
