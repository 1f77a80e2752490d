// Whole-file reads of files that other programs write (discovery files): they must never
// block the reader, nor make it read a device or an endless file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace qh {

inline constexpr std::size_t kOutsideFileCap = 1 << 20;

// The bytes of a regular file of at most `cap` bytes, opened non-blocking (a FIFO, a device or
// a link to one is refused, never waited on). Io otherwise.
Result<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap = kOutsideFileCap);

}  // namespace qh
