/*
 * Uses a non-blocking exclusive lock on instance.lock to decide whether this start is the first,
 * and instance.sock to carry a later start's arguments to it. The first keeps the lock in its
 * guard and answers connections one by one on a thread. A later start connects, sends one JSON
 * text, closes its writing side and waits for "ok". The folder is checked before the lock is
 * tried, and the socket is bound only with the lock held. Until a hand-over is attempted, trouble
 * leaves the role Unguarded with a note.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "platform/lock_file.hpp"
#include "platform/private_file.hpp"

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHandOver = 256 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kAnswerTimeout = std::chrono::milliseconds(5000);

}  // namespace

struct InstanceGuard::Impl {
    // Declared first, so destroyed last: the listener is gone before the lock is let go and
    // another start can become the first.
    platform::Fd lock;
    std::optional<platform::LocalListener> listener;
    std::function<void(SecondStart)> on_second;
    std::thread thread;

    // Ends when accept() yields no connection. One connection is finished before the next is
    // accepted, so a slow sender or callback delays those behind it.
    void serve() {
        while (auto conn = listener->accept()) handle(conn->get());
    }

    void handle(int conn) {
        // The folder already keeps others out; the credential check makes it explicit.
        if (!platform::peer_is_same_user(conn)) return;
        std::string text;
        if (!platform::read_to_end(conn, text, kMaxHandOver, kAnswerTimeout)) return;
        // With exceptions off, malformed text gives a discarded value that is not an object.
        // on_second then still runs, with no arguments and an empty folder.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        SecondStart start;
        if (doc.is_object()) {
            if (auto a = doc.find("args"); a != doc.end() && a->is_array())
                for (const auto& v : *a)
                    if (v.is_string()) start.args.push_back(v.get<std::string>());
            if (auto c = doc.find("cwd"); c != doc.end() && c->is_string()) start.cwd = c->get<std::string>();
        }
        if (on_second) on_second(std::move(start));
        // Sent after on_second returns, so a callback that outlasts the sender's kAnswerTimeout
        // makes the sender report a failed hand-over.
        platform::send_all(conn, "ok\n");
    }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceGuard::~InstanceGuard() {
    // Stopping comes before joining, because the thread may be waiting in accept() and the join
    // would then not return.
    if (impl_->listener) impl_->listener->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

fs::path default_instance_dir(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to /tmp, where the user id keeps users
    // apart: "app" for user 1000 gives /tmp/app-1000.
    if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / identifier;
    return fs::path("/tmp") / fmt::format("{}-{}", identifier, platform::current_user_id());
}

std::optional<std::string> check_private_dir(const fs::path& dir) {
    if (auto claimed = platform::claim_private_dir(dir); !claimed) return std::move(claimed.error().message);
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
    if (!platform::fits_local_socket_path(socket_path)) {
        out.note = "the instance socket path is too long";
        return out;
    }

    auto lock = platform::open_lock_fd(lock_path, 0600, false);
    if (!lock) {
        out.note = fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(lock.error()));
        return out;
    }
    const int lock_err = platform::lock_fd(lock->get(), platform::LockMode::Exclusive, false);
    if (lock_err == 0) {
        auto impl = std::make_unique<InstanceGuard::Impl>();
        impl->lock = std::move(*lock);
        impl->on_second = std::move(on_second);
        auto listener = platform::LocalListener::listen(socket_path, 8);
        if (!listener) {
            out.note = fmt::format("cannot listen on {}: {}", socket_path.string(), std::strerror(listener.error()));
            return out;  // the lock closes with `impl`
        }
        impl->listener.emplace(std::move(*listener));
        // The thread keeps this bare address. Moving the unique_ptr into the guard leaves the
        // object in place, and the guard joins the thread before freeing it.
        auto* raw = impl.get();
        impl->thread = std::thread([raw] { raw->serve(); });
        out.role = InstanceRole::First;
        out.guard = std::make_unique<InstanceGuard>(std::move(impl));
        return out;
    }
    lock->reset();
    // Only EWOULDBLOCK means that another holder exists; any other error says nothing about a
    // running instance, so no hand-over is tried.
    if (lock_err != EWOULDBLOCK) {
        out.note = fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(lock_err));
        return out;
    }

    // Another instance holds the lock; it may still be on its way to listening.
    const std::string message = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The deadline is tested after a failed attempt, so at least one connection is tried; retries
    // follow about 50 ms apart.
    const auto deadline = Clock::now() + kConnectPatience;
    for (;;) {
        if (auto conn = platform::connect_local(socket_path)) {
            const int fd = conn->get();
            if (!platform::peer_is_same_user(fd)) {
                out.note = "the instance socket is not served by this user";
                return out;
            }
            std::string answer;
            // The receiver reads to the end of the stream, so the writing side must close before
            // the wait for an answer; otherwise each side would wait for the other.
            const bool sent = platform::send_all(fd, message) && platform::shutdown_write(fd) == 0;
            const bool answered = sent && platform::read_to_end(fd, answer, 64, kAnswerTimeout) && answer == "ok\n";
            out.role = InstanceRole::HandedOver;  // it holds the lock: it is alive, if only busy
            if (!answered) out.note = "the running instance did not take the hand-over";
            return out;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.note = "another instance holds the instance lock but does not answer";
    return out;
}

}  // namespace qh::shell
