/*
 * Finds the central directory from the end of an archive, turns its records into entries, and then
 * streams one entry's data with its size and CRC-32 checked. The file descriptor overload wraps
 * the descriptor in a ZipSource, so both directory readers share one parser. Nothing is kept
 * between calls: an entry from the directory goes to zip_entry_data_offset, and the offset that
 * returns goes with the same entry to copy_zip_entry. Each length or offset taken from the archive
 * is compared with the bytes available before it is used to read.
 */
#include "archive/zip_reader.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "base/utf8.hpp"
#include "platform/fd.hpp"

namespace qh {
namespace {

// Signatures as u32 returns them: the bytes 50 4b 03 04 in the file read as 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// The fixed part of the end record. The comment after it has a 16-bit length, so the record starts
// at most kEndSize + kMaxComment = 65557 bytes before the end of the file.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
// A directory larger than this is not one the launcher will hold in memory.
constexpr std::uint64_t kMaxDirectory = 256ull << 20;
constexpr std::size_t kBlock = 64 * 1024;

std::string inflate_error_text(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        default: return fmt::format("error {}", code);
    }
}

// These three readers assemble little-endian values byte by byte, so they work at any alignment
// and on any host byte order. They check no bounds; the caller must have 2, 4 or 8 bytes at p.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    // The casts come before the shifts because a byte promotes to int, and shifting 0x80 or more
    // left by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Structural damage is a Zip error, while damaged_data gives an Io error with the same
// DamagedArchive cause, so callers can test the cause whatever the kind.
LauncherError damaged(std::string_view what) {
    return LauncherError::zip(fmt::format("damaged zip archive: {}", what)).because(ErrorCause::DamagedArchive);
}

LauncherError unsupported(std::string_view what) {
    return LauncherError::zip(std::string(what)).because(ErrorCause::UnsupportedArchive);
}

// Entry data that does not decode to what its record says.
LauncherError damaged_data(std::string message) {
    return LauncherError::io_message(std::move(message)).because(ErrorCause::DamagedArchive);
}

// Call this straight after the failed read, before anything else can change errno. A non-zero
// errno is reported as the system's error; zero means the data ended early, which counts as
// damage.
LauncherError read_error(std::string_view what) {
    if (errno != 0) return LauncherError::io_errno(errno);
    return damaged_data(fmt::format("unexpected end of file while reading {}", what));
}

// The offset comes first, and locate_directory relies on that order in its brace initialisers,
// although the records store the size before the offset.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the tail of the file once and searches it backwards for the end record, then prefers the
// Zip64 record if a locator stands just before it. The returned range lies inside the file and is
// at most kMaxDirectory long, so the caller can allocate it directly.
Result<Directory> locate_directory(const ZipSource& src) {
    const std::uint64_t file_size = src.size;
    if (file_size < kEndSize) return fail(damaged("no end of central directory record"));
    const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
    std::string buf(tail, '\0');
    if (!src.read_at(buf.data(), tail, file_size - tail)) return fail(read_error("the end of the archive"));
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    // The search starts where a record without a comment would be. For a file of 100000 bytes,
    // tail is 65557 and at is 65535, which makes end_pos 99978, exactly 22 bytes before the end.
    std::size_t at = tail - kEndSize;
    for (;; --at) {
        // A signature counts only if its comment also fits in the file, which passes over chance
        // matches whose comment length would run past the end. Bytes after the comment are
        // accepted.
        if (u32(b + at) == kEndSig && at + kEndSize + u16(b + at + 20) <= tail) break;
        if (at == 0) return fail(damaged("no end of central directory record"));
    }
    const unsigned char* e = b + at;
    const std::uint64_t end_pos = file_size - tail + at;
    Directory dir{u32(e + 16), u32(e + 12)};
    const bool multi_disk = u16(e + 4) != 0 || u16(e + 6) != 0;
    // A field filled with ones says that the real value is in the Zip64 record, so without a
    // locator these values can't be used.
    const bool wants64 = u16(e + 8) == 0xFFFF || u16(e + 10) == 0xFFFF || u32(e + 12) == 0xFFFFFFFF ||
                         u32(e + 16) == 0xFFFFFFFF;
    // The locator is 20 bytes long and ends where the end record begins. With a smaller end_pos
    // there is no room for one, and the subtraction below would wrap.
    if (end_pos >= 20) {
        unsigned char loc[20];
        if (!src.read_at(loc, sizeof loc, end_pos - 20)) return fail(read_error("the Zip64 locator"));
        if (u32(loc) == kEnd64LocatorSig) {
            const std::uint64_t end64 = u64(loc + 8);
            unsigned char r[56];
            // The order matters: end64 is compared with the file size before the subtraction, and
            // the read happens only once all 56 bytes are known to fit.
            if (end64 > file_size || file_size - end64 < sizeof r || !src.read_at(r, sizeof r, end64) ||
                u32(r) != kEnd64Sig)
                return fail(damaged("bad Zip64 end of central directory record"));
            if (u32(r + 16) != 0 || u32(r + 20) != 0) return fail(unsupported("multi-disk zip archives are not supported"));
            dir = {u64(r + 48), u64(r + 40)};
        } else if (wants64) {
            return fail(damaged("missing Zip64 end of central directory record"));
        } else if (multi_disk) {
            return fail(unsupported("multi-disk zip archives are not supported"));
        }
    } else if (multi_disk) {
        return fail(unsupported("multi-disk zip archives are not supported"));
    }
    // Comparing the size with what remains after the offset avoids the sum offset + size, which
    // could wrap with 64-bit values from the file.
    if (dir.offset > file_size || dir.size > file_size - dir.offset) return fail(damaged("central directory out of bounds"));
    if (dir.size > kMaxDirectory) return fail(unsupported("central directory too large"));
    return dir;
}

// Fills the 0xFFFFFFFF fields of a central record from its Zip64 extra field.
Status apply_zip64_extra(ZipEntry& e, const unsigned char* extra, std::size_t len, bool need_u, bool need_c,
                         bool need_o) {
    std::size_t i = 0;
    // Walks a list of blocks, each a 2-byte tag, a 2-byte size and then that many bytes. A block
    // that runs past the end stops the walk, which is an error only if a Zip64 value was still
    // needed.
    while (i + 4 <= len) {
        const std::uint16_t tag = u16(extra + i);
        const std::uint16_t size = u16(extra + i + 2);
        if (i + 4 + size > len) break;
        if (tag == 0x0001) {
            const unsigned char* p = extra + i + 4;
            std::size_t left = size;
            auto take = [&](std::uint64_t& v) {
                if (left < 8) return false;
                v = u64(p);
                p += 8;
                left -= 8;
                return true;
            };
            // The block holds only the values whose 32-bit fields were filled with ones, always in
            // this order. If just the compressed size and the offset are needed, the first 8 bytes
            // are the compressed size and the next 8 the offset; taking a value that isn't needed
            // would shift the rest.
            if ((need_u && !take(e.uncompressed_size)) || (need_c && !take(e.compressed_size)) ||
                (need_o && !take(e.local_header_offset)))
                return fail(damaged("short Zip64 extra field"));
            return {};
        }
        i += 4 + size;
    }
    if (need_u || need_c || need_o) return fail(damaged("missing Zip64 extra field"));
    return {};
}

// Indexed by the byte minus 0x80. The values are all below 0x10000 and none is a surrogate, which
// append_utf8 depends on.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes at most three bytes, so cp must be below 0x10000. For example, 0x00C7 becomes C3 87 and
// 0x2591 becomes E2 96 91.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

Result<std::vector<ZipEntry>> read_zip_directory(int fd) {
    const auto st = platform::fd_status(fd);
    if (!st) return fail(LauncherError::io_errno(st.error()));
    // The descriptor is borrowed, and the source lives only for this call. The size is taken once
    // here, and all later bounds are checked against it.
    return read_zip_directory(ZipSource{st->size, [fd](void* out, std::size_t length, std::uint64_t offset) {
                                            return platform::read_exact_at(fd, out, length, offset);
                                        }});
}

Result<std::vector<ZipEntry>> read_zip_directory(const ZipSource& src) {
    QH_TRY_ASSIGN(auto dir, locate_directory(src));
    std::string buf(dir.size, '\0');
    if (dir.size > 0 && !src.read_at(buf.data(), buf.size(), dir.offset)) return fail(read_error("the central directory"));
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());

    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    // The directory's byte size ends the walk, not the entry count in the end record. An empty
    // directory gives an empty list, and leftover bytes that don't form a whole record fail the
    // entire read.
    while (at < buf.size()) {
        if (buf.size() - at < 46 || u32(b + at) != kCentralSig) return fail(damaged("bad central directory record"));
        const unsigned char* r = b + at;
        const std::size_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
        if (buf.size() - at - 46 < name_len + extra_len + comment_len) return fail(damaged("central directory record out of bounds"));
        ZipEntry e;
        e.made_by = u16(r + 4);
        e.external_attributes = u32(r + 38);
        e.flags = u16(r + 8);
        e.method = u16(r + 10);
        e.crc32 = u32(r + 16);
        e.compressed_size = u32(r + 20);
        e.uncompressed_size = u32(r + 24);
        e.local_header_offset = u32(r + 42);
        e.raw_name.assign(reinterpret_cast<const char*>(r + 46), name_len);
        // The tests look at the record's own fields, not at the entry, because the call overwrites
        // the entry's values.
        QH_TRY(apply_zip64_extra(e, r + 46 + name_len, extra_len, u32(r + 24) == 0xFFFFFFFF, u32(r + 20) == 0xFFFFFFFF,
                                 u32(r + 42) == 0xFFFFFFFF));
        entries.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    return entries;
}

// The local header has its own name and extra lengths, which may differ from the central record's,
// so the data offset can't be worked out from the directory alone.
Result<std::uint64_t> zip_entry_data_offset(int fd, const ZipEntry& entry) {
    const auto st = platform::fd_status(fd);
    if (!st) return fail(LauncherError::io_errno(st.error()));
    const auto file_size = st->size;
    unsigned char h[30];
    if (entry.local_header_offset > file_size || file_size - entry.local_header_offset < sizeof h ||
        !platform::read_exact_at(fd, h, sizeof h, entry.local_header_offset) || u32(h) != kLocalSig)
        return fail(damaged("bad local file header"));
    // A header at 100 with a 9-byte name and no extra field puts the data at 100 + 30 + 9 = 139.
    const std::uint64_t data = entry.local_header_offset + sizeof h + u16(h + 26) + u16(h + 28);
    if (data > file_size || file_size - data < entry.compressed_size) return fail(damaged("entry data out of bounds"));
    return data;
}

// The sink receives data before the final size and CRC-32 checks, so after a failure the caller
// must discard what it has already taken.
Status copy_zip_entry(int fd, const ZipEntry& entry, std::uint64_t data_offset,
                      const std::function<Status(std::string_view)>& sink) {
    std::string in(kBlock, '\0');
    std::uint64_t left = entry.compressed_size;
    std::uint64_t pos = data_offset;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    const auto too_long = [&] {
        return damaged_data(fmt::format("zip entry data longer than its recorded size {}", entry.uncompressed_size));
    };
    // Both methods pass their output through here, which keeps produced at or below the recorded
    // size, so the subtraction can't wrap. Excess output is refused before the sink sees it. The
    // view points into a buffer that is reused, so the sink must copy what it wants to keep.
    auto emit = [&](const char* p, std::size_t n) -> Status {
        if (n > entry.uncompressed_size - produced) return fail(too_long());
        produced += n;
        crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(p), n);
        return sink(std::string_view(p, n));
    };

    if (entry.method == 0) {
        while (left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
            if (!platform::read_exact_at(fd, in.data(), n, pos)) return fail(read_error("zip entry data"));
            QH_TRY(emit(in.data(), n));
            left -= n;
            pos += n;
        }
    } else if (entry.method == 8) {
        // ISA-L's inflate: the same raw Deflate as zlib's, several times faster on x86-64.
        inflate_state z;
        isal_inflate_init(&z);
        // Raw Deflate without a gzip or zlib wrapper; emit computes the CRC instead.
        z.crc_flag = IGZIP_DEFLATE;
        std::string out(kBlock, '\0');
        while (z.block_state != ISAL_BLOCK_FINISH) {
            // Input is refilled only once the previous block is used up, because next_in points
            // into the same buffer.
            if (z.avail_in == 0 && left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
                if (!platform::read_exact_at(fd, in.data(), n, pos)) return fail(read_error("zip entry data"));
                left -= n;
                pos += n;
                z.next_in = reinterpret_cast<std::uint8_t*>(in.data());
                z.avail_in = static_cast<std::uint32_t>(n);
            }
            z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            z.avail_out = static_cast<std::uint32_t>(out.size());
            const std::uint32_t in_before = z.avail_in;
            const int r = isal_inflate(&z);
            // Only negative codes are errors; positive ones report states such as input used up,
            // which the loop handles itself.
            if (r < 0) return fail(damaged_data(fmt::format("invalid deflate data in zip entry: {}", inflate_error_text(r))));
            const std::size_t n = out.size() - z.avail_out;
            // This runs even when n is 0, so the sink can be given an empty view.
            QH_TRY(emit(out.data(), n));
            // Held-back output still comes out with no input left; nothing at all means the
            // stream ends before its last block.
            if (z.block_state != ISAL_BLOCK_FINISH && n == 0 && z.avail_in == in_before && left == 0)
                return fail(damaged_data("truncated deflate data in zip entry"));
        }
    } else {
        return fail(LauncherError::zip(fmt::format("unsupported compression method {}", entry.method))
                        .because(ErrorCause::UnsupportedArchive));
    }
    // Output that is too long was stopped in emit, so a difference here means too few bytes.
    if (produced != entry.uncompressed_size)
        return fail(damaged_data(fmt::format("zip entry data is {} bytes, its recorded size {}", produced, entry.uncompressed_size)));
    if (crc != entry.crc32)
        return fail(damaged_data(
            fmt::format("CRC-32 mismatch (recorded {:08x}, computed {:08x})", entry.crc32, static_cast<std::uint32_t>(crc))));
    return {};
}

bool decode_zip_name(const ZipEntry& entry, std::string& out) {
    const std::string_view raw = entry.raw_name;
    if (valid_utf8(raw)) {
        out.assign(raw);
        return true;
    }
    // The flag promises UTF-8, so there is no fallback to CP437. On this path out keeps its former
    // contents.
    if (entry.utf8_flag()) return false;
    out.clear();
    for (unsigned char c : raw) append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
    return true;
}

}  // namespace qh
