#include "platform/port_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qh::platform {
namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

bool parse(std::string_view text, std::uint16_t port, Address& out) {
    if (text.empty() || text.size() > 64) return false;
    const std::string s(text);
    if (s.find('\0') != std::string::npos) return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        out.family = AF_INET;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return true;
    }
    return false;
}

PortState try_bind(const Address& a, int type) {
    const int fd = ::socket(a.family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return PortState::Unchecked;
    if (type == SOCK_STREAM) {
        // Lingering TIME_WAIT connections do not stop a listener; a live listener still does.
        // UDP gets no such option: there it would let two sockets share the port.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    const int err = errno;
    PortState state = PortState::Free;
    if (rc != 0) state = err == EADDRINUSE ? PortState::Taken : PortState::Unchecked;
    // A TCP bind only conflicts with a listener once it listens itself: a socket that is merely
    // bound elsewhere with SO_REUSEADDR shows only here.
    if (state == PortState::Free && type == SOCK_STREAM && ::listen(fd, 1) != 0) {
        state = errno == EADDRINUSE ? PortState::Taken : PortState::Unchecked;
    }
    ::close(fd);
    return state;
}

}  // namespace

PortState probe_port(std::string_view address, std::uint16_t port) {
    Address a;
    if (!parse(address, port, a)) return PortState::Unchecked;
    PortState seen = PortState::Free;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const PortState s = try_bind(a, type);
        if (s == PortState::Taken) return s;
        if (s == PortState::Unchecked) seen = s;
    }
    return seen;
}

}  // namespace qh::platform
