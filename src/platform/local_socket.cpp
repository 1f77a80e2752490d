/*
 * Stream sockets between processes of one machine, found by a file path. A listener binds the
 * path, hands out connections from accept until stop writes to its wake pipe, and unlinks the file
 * when destroyed. The free functions serve either end of a connection: they connect, check the
 * peer's user, and read or send whole messages whose end is marked by shutting down the writing
 * side.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qh::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The terminating null must fit too: the 108 bytes of sun_path on Linux take a path of 107
    // bytes, and one of 108 is refused.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

Opened new_socket() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::unexpected(errno);
    return fd;
}

}  // namespace

bool fits_local_socket_path(const std::filesystem::path& path) {
    sockaddr_un addr{};
    return fill_address(path, addr);
}

std::expected<LocalListener, int> LocalListener::listen(const std::filesystem::path& path, int backlog) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return std::unexpected(ENAMETOOLONG);
    ::unlink(path.c_str());
    // The unlink above clears a socket file left by an earlier run, which would make bind fail
    // with EADDRINUSE.
    auto sock = new_socket();
    if (!sock) return std::unexpected(sock.error());
    if (::bind(sock->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    LocalListener out;
    out.socket_ = std::move(*sock);
    out.path_ = path;  // bound: the file is ours to remove from here on
    // When this or a later step fails, `out` is destroyed and its destructor unlinks the bound
    // file.
    if (::listen(out.socket_.get(), backlog) != 0) return std::unexpected(errno);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(errno);
    out.wake_read_ = Fd(wake[0]);
    out.wake_write_ = Fd(wake[1]);
    ::chmod(path.c_str(), 0600);
    return out;
}

LocalListener::~LocalListener() {
    if (socket_.ok()) ::unlink(path_.c_str());
}

Opened LocalListener::accept() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno);
        // Checked before the socket, so a stop wins over a waiting connection. The byte is not
        // read from the pipe, so later calls are cancelled as well.
        if (fds[1].revents != 0) return std::unexpected(ECANCELED);
        Fd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.ok()) return conn;
    }
}

void LocalListener::stop() const {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
}

Opened connect_local(const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return std::unexpected(ENAMETOOLONG);
    auto sock = new_socket();
    if (!sock) return sock;
    // Not retried: an interrupted connect goes on in the background; the caller tries anew.
    if (::connect(sock->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    return sock;
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer; a failed query counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool read_to_end(int fd, std::string& out, std::size_t limit, std::chrono::milliseconds timeout) {
    // One deadline covers the whole read: of 1000 ms, a peer that took 300 ms for its first bytes
    // has 700 left.
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return false;
        // Only the peer's end of stream gives true. After a timeout, an error or too much data,
        // `out` keeps what had arrived.
        if (*n == 0) return true;
        out.append(buf, *n);
        // The limit is inclusive and counts what `out` held before the call: with a limit of 10,
        // ten bytes pass and eleven fail.
        if (out.size() > limit) return false;
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process. A partial send continues with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The peer's reads then reach the end of the stream, while this side can still receive the answer.
int shutdown_write(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno; }

}  // namespace qh::platform
