// Unix stream sockets between processes of one user (the single-instance hand-over): a
// listener that another thread can stop, a connect, the peer's user, and reads and writes
// that neither hang nor raise SIGPIPE. Every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace qh::platform {

// Whether `path` fits into a socket address.
bool fits_local_socket_path(const std::filesystem::path& path);

class LocalListener {
public:
    // Listens at `path`, mode 0600; a socket file left there by a process that did not end
    // cleanly is replaced. Failures are errno values.
    static std::expected<LocalListener, int> listen(const std::filesystem::path& path, int backlog);

    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) = delete;
    // Removes the socket file.
    ~LocalListener();

    // The next connection; a connection that fails before it is accepted is passed over.
    // An errno value when waiting fails, ECANCELED once `stop` was called.
    Opened accept();
    // Makes a waiting and every later `accept` return ECANCELED; for another thread.
    void stop() const;

private:
    LocalListener() = default;
    Fd socket_;
    Fd wake_read_;
    Fd wake_write_;
    std::filesystem::path path_;
};

// A connection to the socket at `path`, or an errno value.
Opened connect_local(const std::filesystem::path& path);

// Whether the process at the other end runs as this process's user.
bool peer_is_same_user(int fd);

// Reads until the end of the stream: false on a failure, when more than `limit` bytes
// arrive, or when `timeout` passes first.
bool read_to_end(int fd, std::string& out, std::size_t limit, std::chrono::milliseconds timeout);

// Sends all of `data`; false on a failure (a peer that went away included, without SIGPIPE).
bool send_all(int fd, std::string_view data);

// Ends this side's writing, so that the peer reads the end of the stream: 0 or an errno value.
int shutdown_write(int fd);

}  // namespace qh::platform
