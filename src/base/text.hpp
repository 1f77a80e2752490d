// Small text helpers shared by the commands: Unicode white-space trimming and a lossy UTF-8
// view of outside bytes.
#pragma once

#include <string>
#include <string_view>

namespace qh {

// Trims ASCII white space and the Unicode spaces that UTF-8 texts from the page may carry.
std::string_view trim_white_space(std::string_view s);

// The bytes as UTF-8 text; each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qh
