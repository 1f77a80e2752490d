/*
 * Checks probe_port by table: a case binds a socket as another program might, then asks whether a
 * server could bind that port at a given address. The kernel picks the ports, so no fixed number
 * can collide with one in use. hold stores the descriptor and port in a Held, whose destructor
 * lets the socket go when the case ends.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/port_probe.hpp"

namespace qh::platform {
namespace {

// One socket the test holds, bound as another program would bind it.
struct Held {
    // -1 means that no socket is held; port can be set all the same, as in the "free" case.
    int fd = -1;
    std::uint16_t port = 0;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

enum Share : int { kNone = 0, kReuseAddr = 1, kReusePort = 2 };

// A failed ASSERT leaves only this function, so the caller has to check HasFatalFailure before it
// uses h.port. The descriptor goes into h at once, so it is closed on those early returns too.
void hold(Held& h, const char* address, int type, int share, bool listen) {
    h.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(h.fd, 0);
    const int yes = 1;
    // Both options have to be set before bind to have an effect on it.
    if (share & kReuseAddr) ::setsockopt(h.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (share & kReusePort) ::setsockopt(h.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ASSERT_EQ(::inet_pton(AF_INET, address, &a.sin_addr), 1);
    ASSERT_EQ(::bind(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
        ASSERT_EQ(::listen(h.fd, 4), 0);
    }
    // Port 0 let the kernel choose, so the number has to be read back; it comes in network byte
    // order.
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(h.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    h.port = ntohs(a.sin_port);
}

struct ProbeCase {
    const char* name;
    const char* held_at;  // nullptr: nothing is held, the port is one just let go
    int type;
    int share;
    bool listen;
    const char* probed_at;
    PortState want;
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class PortProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PortProbeTable, TakenOnlyWhenAServerCouldNotBindIt) {
    const auto& c = GetParam();
    Held h;
    if (c.held_at) {
        hold(h, c.held_at, c.type, c.share, c.listen);
    } else {
        // Finds a number that was free a moment ago. The socket closes at the end of this block,
        // before the probe, and it never listened, so no connection can linger on the port.
        Held gone;
        hold(gone, "127.0.0.1", SOCK_STREAM, kNone, false);
        h.port = gone.port;
    }
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(probe_port(c.probed_at, h.port), c.want);
}

// A UDP socket alone makes a port taken, and a wildcard listener and a loopback one each block the
// other's address. A host name, or an address from the range reserved for documentation, gives
// Unchecked and not Taken, since the port was not what failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortProbeTable,
    ::testing::Values(
        ProbeCase{"free", nullptr, 0, kNone, false, "127.0.0.1", PortState::Free},
        ProbeCase{"tcp_listener", "127.0.0.1", SOCK_STREAM, kReuseAddr, true, "127.0.0.1", PortState::Taken},
        // Sharing offered by the holder is not taken up: the port counts as taken.
        ProbeCase{"tcp_listener_sharing_port", "127.0.0.1", SOCK_STREAM, kReuseAddr | kReusePort, true, "127.0.0.1",
                  PortState::Taken},
        ProbeCase{"tcp_listener_seen_from_wildcard", "127.0.0.1", SOCK_STREAM, kReuseAddr, true, "0.0.0.0",
                  PortState::Taken},
        ProbeCase{"wildcard_listener_seen_from_loopback", "0.0.0.0", SOCK_STREAM, kNone, true, "127.0.0.1",
                  PortState::Taken},
        ProbeCase{"udp_socket", "127.0.0.1", SOCK_DGRAM, kNone, false, "127.0.0.1", PortState::Taken},
        ProbeCase{"udp_socket_sharing", "127.0.0.1", SOCK_DGRAM, kReuseAddr | kReusePort, false, "127.0.0.1",
                  PortState::Taken},
        ProbeCase{"not_an_address", "127.0.0.1", SOCK_STREAM, kNone, true, "localhost", PortState::Unchecked},
        ProbeCase{"address_not_here", "127.0.0.1", SOCK_STREAM, kNone, true, "192.0.2.55", PortState::Unchecked}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qh::platform
