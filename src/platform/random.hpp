// Random bytes from the kernel's source, for ids and secrets that outside processes must not
// guess (server ids, admin tokens, token-file names) and for the names of temporary and
// staging files.
#pragma once

#include <cstddef>
#include <string>

namespace qh::platform {

// Fills `out` from getrandom(2); a failing source is a program fault.
void random_bytes(void* out, std::size_t size);

// A new random version-4 UUID, hyphenated lowercase.
std::string random_uuid_v4();

}  // namespace qh::platform
