/*
 * Repeats getrandom(2) until the buffer is full; new UUIDs draw their bytes through the same loop.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace qh::platform {

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            program_fault("getrandom failed");
        }
        // A call may return fewer bytes than asked: after 256 of 1000, the next pass asks for 744.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string random_uuid_v4() {
    UuidBytes b{};
    random_bytes(b.data(), b.size());
    return format_uuid_v4(b);
}

}  // namespace qh::platform
