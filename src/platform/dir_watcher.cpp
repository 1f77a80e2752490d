/*
 * Turns the inotify records of one folder into events for a handler. DirWatcher::create opens an
 * inotify descriptor and an eventfd and starts a thread that sleeps in poll on both; watch adds
 * the folder from the caller's side, and the destructor writes to the eventfd to end the loop. The
 * folder's path is shared between the two sides under the mutex.
 */
#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/error.hpp"

namespace qh::platform {
namespace {

std::string errno_text(int err) { return LauncherError::io_errno(err).text(); }

// inotify has one mask bit per kind; a close after writing counts as an access.
FsEvent event_of(std::uint32_t mask) {
    FsEvent e;
    // Bits such as IN_ISDIR can come along, so single bits are tested: a new subfolder gives
    // IN_CREATE | IN_ISDIR and still counts as Create.
    if (mask & IN_CREATE) e.kind = FsEventKind::Create;
    else if (mask & IN_MODIFY) e.kind = FsEventKind::ModifyData;
    else if (mask & IN_ATTRIB) e.kind = FsEventKind::ModifyMetadata;
    else if (mask & IN_MOVED_TO) { e.kind = FsEventKind::ModifyName; e.side = RenameSide::To; }
    else if (mask & IN_MOVED_FROM) { e.kind = FsEventKind::ModifyName; e.side = RenameSide::From; }
    else if (mask & (IN_DELETE | IN_DELETE_SELF)) e.kind = FsEventKind::Remove;
    else if (mask & IN_MOVE_SELF) { e.kind = FsEventKind::ModifyName; e.side = RenameSide::From; }
    else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE)) e.kind = FsEventKind::Access;
    else e.kind = FsEventKind::Other;
    return e;
}

}  // namespace

std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(FsEventHandler handler) {
    const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return std::unexpected(errno_text(errno));
    const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        const int err = errno;
        ::close(ifd);
        return std::unexpected(errno_text(err));
    }
    std::unique_ptr<DirWatcher> w(new DirWatcher(ifd, wfd, std::move(handler)));
    // Started last, when the members that run uses are set up; the raw pointer stays good because
    // moving the unique_ptr does not move the object.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
}

DirWatcher::DirWatcher(int inotify_fd, int wake_fd, FsEventHandler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

std::expected<void, std::string> DirWatcher::watch(const std::filesystem::path& dir) {
    constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno_text(errno));
    std::lock_guard lock(mutex_);
    dir_ = dir;
    watch_descriptor_ = wd;
    return {};
}

DirWatcher::~DirWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Both descriptors are in use until the thread ends, so they are closed after the join. The
    // handler must not destroy the watcher, as a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

void DirWatcher::run() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            handler_(std::unexpected(errno_text(errno)));
            return;
        }
        // Tested before the read, so events still queued at shutdown are dropped.
        if (fds[1].revents) return;
        const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            handler_(std::unexpected(errno_text(errno)));
            return;
        }
        std::filesystem::path dir;
        {
            // Copied, so that the handler runs without the lock.
            std::lock_guard lock(mutex_);
            dir = dir_;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // ev->len counts the name with its padding, so a 16-byte header and a len of 16 move
            // on by 32.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                handler_(std::unexpected(std::string("event queue overflowed; some changes were missed")));
                continue;
            }
            if (ev->mask & IN_IGNORED) continue;
            FsEvent e = event_of(ev->mask);
            // A record without a name concerns the folder itself.
            e.paths.push_back(ev->len > 0 ? dir / std::string(ev->name) : dir);
            handler_(std::move(e));
        }
    }
}

}  // namespace qh::platform
