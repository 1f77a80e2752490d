// The one way the launcher reads a local file whole (settings, the manifest cache, install
// records, pid files, sidecars, discovery files, admin tokens, and every record reader added
// later): opened without blocking, only a regular file, and never more than a cap, so that a
// FIFO, a device such as /dev/zero or a huge file in a record's place cannot hang or swamp a
// command.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/file_caps.hpp"
#include "platform/file_stat.hpp"

namespace qh {

enum class ReadRefusal {
    System,          // the open or a read failed, or a folder stands there (the system error)
    NotRegularFile,  // a FIFO, device or socket stands there
    TooLarge,        // more than the cap
};

struct ReadFailure {
    ReadRefusal reason;
    LauncherError error;  // Io, with the system error or a text naming the refusal
};

// `max_bytes` is the kind's limit from base/file_caps.hpp, the one its writer keeps to.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a file that must be itself: a link at the path is refused (System, ELOOP), and
// the metadata of the file that was read, taken from the open file, comes with its bytes.
struct FileRead {
    std::string bytes;
    platform::FileStat stat;
};
std::expected<FileRead, ReadFailure> read_regular_file_no_link(const std::filesystem::path& path, std::size_t max_bytes);

// The same with the failure as an Io error, for readers that treat every failure alike.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qh
