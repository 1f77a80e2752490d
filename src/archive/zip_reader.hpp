// Reading zip archives: the central directory (Zip64 included) and the Stored and Deflate
// data of one entry, with its CRC-32 checked. Names are kept as the raw bytes stored, so
// that a NUL or an unusual code page is seen by the name checks rather than lost on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qh {

struct ZipEntry {
    std::string raw_name;  // the stored bytes, NULs included
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint16_t made_by = 0;               // the high byte names the system: 3 is Unix
    std::uint32_t external_attributes = 0;   // on Unix, the mode in the high 16 bits

    bool encrypted() const { return (flags & 0x0041) != 0; }  // traditional or strong encryption
    bool utf8_flag() const { return (flags & 0x0800) != 0; }
    // What a Unix zip tool recorded the entry as: a link or a device is none of the regular
    // files and folders an extraction makes.
    bool unix_special() const {
        const unsigned type = (external_attributes >> 16) & 0170000u;
        return (made_by >> 8) == 3 && type != 0 && type != 0100000u && type != 0040000u;
    }
    bool unix_link() const { return (made_by >> 8) == 3 && ((external_attributes >> 16) & 0170000u) == 0120000u; }
};

// The entries of the central directory, in its order; Zip on a damaged directory.
Result<std::vector<ZipEntry>> read_zip_directory(int fd);

// An archive read at random: `read_at` fills `length` bytes from `offset` of a file of `size`
// bytes, or gives false (errno names the failure when it is the system's).
struct ZipSource {
    std::uint64_t size = 0;
    std::function<bool(void* out, std::size_t length, std::uint64_t offset)> read_at;
};
// The same from any source: the directory of an archive that is not on disk yet.
Result<std::vector<ZipEntry>> read_zip_directory(const ZipSource& source);

// Where the entry's data starts, after its local header; Zip when that header is damaged.
Result<std::uint64_t> zip_entry_data_offset(int fd, const ZipEntry& entry);

// Streams the entry's data (inflated for Deflate) to `sink`, then compares the CRC-32 and
// the size with the directory's. A read failure, damage or a mismatch is Io; an error of
// the sink is passed on unchanged.
Status copy_zip_entry(int fd, const ZipEntry& entry, std::uint64_t data_offset,
                      const std::function<Status(std::string_view)>& sink);

// The entry's name as UTF-8: a flagged name must be valid UTF-8; an unflagged one is taken
// as UTF-8 when it is valid, else read as CP437 (the format's default code page), so the
// result is always valid UTF-8. False for a flagged name that is not UTF-8.
bool decode_zip_name(const ZipEntry& entry, std::string& out);

}  // namespace qh
