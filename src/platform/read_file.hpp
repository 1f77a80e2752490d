// Whole-file reads through one descriptor, for the small records the launcher keeps.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace qh {

enum class ReadMode {
    Blocking,
    // O_NONBLOCK: a FIFO standing where a regular file belongs cannot hang the caller.
    NonBlocking,
};

// The file's bytes, or Io with the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path, ReadMode mode = ReadMode::Blocking);

}  // namespace qh
