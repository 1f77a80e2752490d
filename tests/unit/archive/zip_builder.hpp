// Writes small zip files byte by byte, so tests can make entries that ordinary tools refuse
// to make: climbing names, links, devices, wrong CRCs, encryption marks, other methods.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace qh::testing {

// One entry as write_zip lays it down. Left at its defaults it is a stored entry with true sizes
// and CRC. The overrides go into both the local header and the directory record and leave the body
// alone; unix_mode goes into the directory record alone.
struct ZipItem {
    std::string name;
    std::string data;
    bool deflate = false;
    // 0xFFFF means no override. The body still follows `deflate`: 12 with `deflate` false writes
    // the plain bytes under method 12.
    std::uint16_t method_override = 0xFFFF;  // written as the method, data stored as given
    std::optional<std::uint32_t> crc;        // written instead of the real CRC-32
    std::uint16_t flags = 0;
    std::uint32_t unix_mode = 0;  // when set: "made by Unix" with this mode in the external attributes
    std::optional<std::uint32_t> size;  // written instead of the data's size
};

// Window bits of -15 ask zlib for a bare deflate stream, with no zlib header or checksum around
// it, which is what a zip entry holds. One deflate call with Z_FINISH is enough because the buffer
// is at least deflateBound long.
inline std::string raw_deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
    std::string out, central;
    auto u16 = [](std::string& s, std::uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const auto& it : items) {
        const std::uint32_t real_crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
        const std::uint32_t crc = it.crc.value_or(real_crc);
        const std::string body = it.deflate ? raw_deflate(it.data) : it.data;
        const std::uint16_t method = it.method_override != 0xFFFF ? it.method_override : (it.deflate ? 8 : 0);
        // Taken before the local header is appended, since the directory must point at the
        // header's first byte: 0 for the first item.
        const auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, it.flags);
        u16(out, method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, crc);
        u32(out, static_cast<std::uint32_t>(body.size()));
        u32(out, it.size.value_or(static_cast<std::uint32_t>(it.data.size())));
        u16(out, static_cast<std::uint32_t>(it.name.size()));
        u16(out, 0);
        out += it.name;
        out += body;

        u32(central, 0x02014b50);
        // 3 in the high byte marks the entry as made by Unix, so that a reader takes the high half
        // of the external attributes as a mode: 0xA1FF, a link, is written below as 0xA1FF0000.
        u16(central, it.unix_mode ? (3u << 8) | 20 : 20);
        u16(central, 20);
        u16(central, it.flags);
        u16(central, method);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, crc);
        u32(central, static_cast<std::uint32_t>(body.size()));
        u32(central, it.size.value_or(static_cast<std::uint32_t>(it.data.size())));
        u16(central, static_cast<std::uint32_t>(it.name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, it.unix_mode << 16);
        u32(central, offset);
        central += it.name;
    }
    // Must be read before `central` is appended; afterwards it would give the directory's end.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    // The count has 16 bits and no Zip64 records are written, so `items` may hold 65535 entries at
    // most.
    u16(out, static_cast<std::uint32_t>(items.size()));
    u16(out, static_cast<std::uint32_t>(items.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace qh::testing
