/*
 * Writes 16 bytes as hyphenated hex, with the version and variant bits set in its own copy.
 */
#include "base/uuid.hpp"

namespace qh {

std::string format_uuid_v4(UuidBytes b) {
    // Only the high bits change: 0xFF becomes 0x4F here and 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace qh
