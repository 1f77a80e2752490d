// Whether a port is free for a server to take, asked of the system just before a start.
#pragma once

#include <cstdint>
#include <string_view>

namespace qh::platform {

enum class PortState : std::uint8_t {
    Free,
    Taken,      // another socket holds it on this address (or on an overlapping one)
    Unchecked,  // the address is no literal, not on this machine, or the system would not say
};

// Binds `port` on `address` for TCP and for UDP without any port sharing, then lets both go.
// TCP accepts ports that only linger after a closed connection, as a server's own listen does.
PortState probe_port(std::string_view address, std::uint16_t port);

}  // namespace qh::platform
