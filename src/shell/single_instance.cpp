#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHandOver = 256 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kAnswerTimeoutMs = 5000;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads until end of stream or `limit` bytes, with an overall deadline.
bool read_all(int fd, std::string& out, size_t limit, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return false;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

struct InstanceGuard::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    fs::path socket_path;
    std::function<void(SecondStart)> on_second;
    std::thread thread;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return;
            const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handle(conn);
            ::close(conn);
        }
    }

    void handle(int conn) {
        // The folder already keeps others out; the credential check makes it explicit.
        if (!peer_is_us(conn)) return;
        std::string text;
        if (!read_all(conn, text, kMaxHandOver, kAnswerTimeoutMs)) return;
        auto doc = nlohmann::json::parse(text, nullptr, false);
        SecondStart start;
        if (doc.is_object()) {
            if (auto a = doc.find("args"); a != doc.end() && a->is_array())
                for (const auto& v : *a)
                    if (v.is_string()) start.args.push_back(v.get<std::string>());
            if (auto c = doc.find("cwd"); c != doc.end() && c->is_string()) start.cwd = c->get<std::string>();
        }
        if (on_second) on_second(std::move(start));
        write_all(conn, "ok\n");
    }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceGuard::~InstanceGuard() {
    if (impl_->wake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->listen_fd >= 0) {
        ::unlink(impl_->socket_path.c_str());
        ::close(impl_->listen_fd);
    }
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
    if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

fs::path default_instance_dir(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / identifier;
    return fs::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

std::optional<std::string> check_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir.string());
    if (st.st_uid != ::getuid()) return fmt::format("{} belongs to another user", dir.string());
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fmt::format("cannot make {} private: {}", dir.string(), std::strerror(errno));
    return std::nullopt;
}

InstanceDecision acquire_single_instance(const fs::path& dir, const SecondStart& self,
                                         std::function<void(SecondStart)> on_second) {
    InstanceDecision out;
    if (auto problem = check_private_dir(dir)) {
        out.note = *problem;
        return out;
    }
    const fs::path lock_path = dir / "instance.lock";
    const fs::path socket_path = dir / "instance.sock";
    sockaddr_un addr{};
    if (!fill_address(socket_path, addr)) {
        out.note = "the instance socket path is too long";
        return out;
    }

    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        out.note = fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno));
        return out;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        auto impl = std::make_unique<InstanceGuard::Impl>();
        impl->lock_fd = lock_fd;
        impl->socket_path = socket_path;
        impl->on_second = std::move(on_second);
        ::unlink(socket_path.c_str());  // left by an instance that did not end cleanly
        impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (impl->listen_fd < 0 || ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(impl->listen_fd, 8) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
            out.note = fmt::format("cannot listen on {}: {}", socket_path.string(), std::strerror(errno));
            if (impl->listen_fd >= 0) ::close(impl->listen_fd);
            impl->listen_fd = -1;
            InstanceGuard cleanup(std::move(impl));  // closes the lock and the pipe
            return out;
        }
        ::chmod(socket_path.c_str(), 0600);
        auto* raw = impl.get();
        impl->thread = std::thread([raw] { raw->serve(); });
        out.role = InstanceRole::First;
        out.guard = std::make_unique<InstanceGuard>(std::move(impl));
        return out;
    }
    const int lock_err = errno;
    ::close(lock_fd);
    if (lock_err != EWOULDBLOCK) {
        out.note = fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(lock_err));
        return out;
    }

    // Another instance holds the lock; it may still be on its way to listening.
    const std::string message = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto deadline = Clock::now() + kConnectPatience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(fd)) {
                ::close(fd);
                out.note = "the instance socket is not served by this user";
                return out;
            }
            std::string answer;
            const bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
            const bool answered = sent && read_all(fd, answer, 64, kAnswerTimeoutMs) && answer == "ok\n";
            ::close(fd);
            if (answered) {
                out.role = InstanceRole::HandedOver;
                return out;
            }
            out.note = "the running instance did not take the hand-over";
            out.role = InstanceRole::HandedOver;  // it holds the lock: it is alive, only busy
            return out;
        }
        ::close(fd);
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.note = "another instance holds the instance lock but does not answer";
    return out;
}

}  // namespace qh::shell
