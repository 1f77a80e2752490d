// The one written form of a SHA-256 digest: 64 lowercase hexadecimal characters. A digest
// from outside (a manifest, an install record) is checked for it before it names a file,
// a lock or a URL.
#pragma once

#include <string_view>

namespace qh {

constexpr bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace qh
