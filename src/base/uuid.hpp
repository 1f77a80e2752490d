// The text form of a version-4 UUID. The random bytes come from the caller (the platform's
// random source in the launcher), so that the form can be checked against fixed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qh {

using UuidBytes = std::array<std::uint8_t, 16>;

// `bytes` with the version (4) and variant (10xx) bits set, hyphenated lowercase:
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string format_uuid_v4(UuidBytes bytes);

}  // namespace qh
