// Reads a zip file back byte by byte, for tests that check how entries were written (method,
// time, flags, extra fields) and what they hold.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_dir.hpp"

namespace qh::testing {

struct ZipEntryInfo {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    bool zip64_extra = false;  // a 0x0001 extra field in the central or local header
    std::string data;          // inflated
    bool crc_ok = false;
};

struct ZipListing {
    std::vector<ZipEntryInfo> entries;
    bool zip64_end_record = false;
};

namespace zipread_detail {
// Zip numbers are little-endian: the bytes 50 4B read as 0x4B50. Each char passes through unsigned
// char, since a byte above 0x7F would otherwise be sign-extended into the high bits. Nothing is
// bounds-checked here, so at + 1 must lie inside s.
inline std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
inline std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | std::uint32_t(u16(s, at + 2)) << 16; }
// An extra area is a run of records: a two-byte id, a two-byte length, then the payload. A record
// of length 5 therefore moves p on by 9, and the walk ends once fewer than four bytes are left for
// a record's head.
inline bool has_zip64(const std::string& s, std::size_t at, std::size_t len) {
    for (std::size_t p = at; p + 4 <= at + len;) {
        if (u16(s, p) == 0x0001) return true;
        p += 4 + u16(s, p + 2);
    }
    return false;
}
inline std::string inflate_raw(const std::string& in, std::size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    // Negative window bits tell zlib to expect bare deflate data, without its own header and
    // checksum, which is how zip stores it.
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    // A stream that gives less than the recorded size leaves a shorter string, not one padded with
    // NULs.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}
}  // namespace zipread_detail

// Nothing when the file has no end-of-central-directory record.
inline std::optional<ZipListing> read_zip(const std::filesystem::path& path) {
    using namespace zipread_detail;
    const std::string s = read_file(path);
    if (s.size() < 22) return std::nullopt;
    std::size_t eocd = std::string::npos;
    // Searched from the end, because a comment may follow the 22-byte record. The + 1 pairs with
    // the post-decrement so that offset 0 is tried too: a 22-byte file starts at p = 1 and the
    // body sees 0.
    for (std::size_t p = s.size() - 22 + 1; p-- > 0;) {
        if (u32(s, p) == 0x06054b50) {
            eocd = p;
            break;
        }
    }
    if (eocd == std::string::npos) return std::nullopt;
    ZipListing out;
    out.zip64_end_record = s.find(std::string("PK\x06\x06", 4)) != std::string::npos;
    const std::uint16_t count = u16(s, eocd + 10);
    std::size_t p = u32(s, eocd + 16);
    for (std::uint16_t i = 0; i < count; ++i) {
        // One central header that is cut short or has another signature gives up the whole
        // listing, not just that entry.
        if (p + 46 > s.size() || u32(s, p) != 0x02014b50) return std::nullopt;
        ZipEntryInfo e;
        e.flags = u16(s, p + 8);
        e.method = u16(s, p + 10);
        e.dos_time = u16(s, p + 12);
        e.dos_date = u16(s, p + 14);
        e.crc = u32(s, p + 16);
        e.compressed = u32(s, p + 20);
        e.size = u32(s, p + 24);
        const std::uint16_t name_len = u16(s, p + 28), extra_len = u16(s, p + 30), comment_len = u16(s, p + 32);
        const std::uint32_t local = u32(s, p + 42);
        e.name = s.substr(p + 46, name_len);
        e.zip64_extra = has_zip64(s, p + 46 + name_len, extra_len);
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so the data's start is worked out from these.
        const std::uint16_t lname = u16(s, local + 26), lextra = u16(s, local + 28);
        e.zip64_extra = e.zip64_extra || has_zip64(s, local + 30 + lname, lextra);
        const std::string raw = s.substr(local + 30 + lname + lextra, e.compressed);
        e.data = e.method == 8 ? inflate_raw(raw, e.size) : raw;
        e.crc_ok = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) == e.crc;
        out.entries.push_back(std::move(e));
        p += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

}  // namespace qh::testing
