#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/sys_detail.hpp"

extern char** environ;

namespace qh::platform {
namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

ExitStatus from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signalled = true;
        s.code = info.si_status;
    }
    return s;
}

ExitStatus from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signalled = true;
        s.code = WTERMSIG(status);
    }
    return s;
}

// Reaps a child that may still run (blocking) through its pidfd or, lacking one, its pid.
std::expected<ExitStatus, std::error_code> reap(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return std::unexpected(errno_code(errno));
        return from_siginfo(info);
    }
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno_code(errno));
    return from_wait_status(status);
}

void deliver(ExitCallback& cb, const ExitDispatch& dispatch, std::expected<ExitStatus, std::error_code> result) {
    if (!cb) return;
    auto call = [cb = std::move(cb), result = std::move(result)]() mutable { cb(std::move(result)); };
    if (dispatch) dispatch(std::move(call));
    else call();
}

// One thread waits on the pidfds of every watched child. The thread and its epoll set live as
// long as the process, so an exit is never missed during static destruction.
class ExitWaiter {
public:
    static ExitWaiter& instance() {
        static auto* w = new ExitWaiter();
        return *w;
    }

    // False when the child cannot be added (no epoll); the caller falls back to a thread.
    bool add(pid_t pid, int pidfd, ExitCallback& cb, ExitDispatch& dispatch, bool reap_it = true) {
        if (epfd_ < 0) return false;
        auto* watch = new Watch{pid, pidfd, std::move(cb), std::move(dispatch), reap_it};
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = watch;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
            cb = std::move(watch->cb);
            dispatch = std::move(watch->dispatch);
            delete watch;
            return false;
        }
        return true;
    }

private:
    struct Watch {
        pid_t pid;
        int pidfd;
        ExitCallback cb;
        ExitDispatch dispatch;
        bool reap_it;  // false: not our child; someone else reaps it
    };

    ExitWaiter() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epfd_ >= 0) std::thread([this] { run(); }).detach();
    }

    void run() {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epfd_, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the set is broken; nothing left to wait with
            }
            for (int i = 0; i < n; ++i) {
                auto* watch = static_cast<Watch*>(events[i].data.ptr);
                ::epoll_ctl(epfd_, EPOLL_CTL_DEL, watch->pidfd, nullptr);
                auto result = watch->reap_it ? reap(watch->pid, watch->pidfd)
                                             : std::expected<ExitStatus, std::error_code>(std::unexpected(errno_code(ECHILD)));
                ::close(watch->pidfd);
                deliver(watch->cb, watch->dispatch, std::move(result));
                delete watch;
            }
        }
    }

    int epfd_;
};

// Ensures the three standard streams of the child are what the options ask for.
int add_stream(posix_spawn_file_actions_t* fa, int fd, StdStream mode) {
    if (mode == StdStream::Inherit) return 0;
    return ::posix_spawn_file_actions_addopen(fa, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
}

}  // namespace

std::string format_exit_status(const ExitStatus& status) {
    return fmt::format("ExitStatus(ExitStatus({}))", status.as_code());
}

ChildProcess::~ChildProcess() {
    if (valid()) watch_child_exit(std::move(*this), nullptr, nullptr);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (valid()) watch_child_exit(std::move(*this), nullptr, nullptr);
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

pid_t ChildProcess::release_pid(int& pidfd) {
    const pid_t pid = pid_;
    pidfd = pidfd_;
    pid_ = -1;
    pidfd_ = -1;
    return pid;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
    if (!valid()) return std::unexpected(errno_code(ECHILD));
    auto result = reap(pid_, pidfd_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    return result;
}

std::error_code ChildProcess::kill() {
    if (!valid()) return errno_code(ESRCH);
    // The child is not reaped yet, so neither its pid nor its group id can have been reused.
    const int group_rc = ::kill(-pid_, SIGKILL);
    int rc = pidfd_ >= 0 ? ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) : ::kill(pid_, SIGKILL);
    if (rc != 0 && group_rc != 0) return errno_code(errno);
    return {};
}

std::expected<ExitStatus, std::error_code> ChildProcess::kill_and_reap() {
    (void)kill();
    return wait();
}

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& options) {
    // A relative program would be resolved after the child's chdir.
    std::error_code abs_ec;
    const std::filesystem::path program = std::filesystem::absolute(options.program, abs_ec);
    if (abs_ec) return std::unexpected(abs_ec);
    const std::string program_text = program.string();

    std::vector<std::string> storage;
    storage.reserve(options.args.size() + 1);
    storage.push_back(program_text);
    for (const auto& a : options.args) storage.push_back(a);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) return std::unexpected(errno_code(rc));
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        ::posix_spawn_file_actions_destroy(&fa);
        return std::unexpected(errno_code(rc));
    }

    int rc = 0;
    const std::string cwd = options.working_dir.string();
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    flags |= options.group == ProcessGroup::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = add_stream(&fa, STDIN_FILENO, options.stdin_mode);
    if (rc == 0) rc = add_stream(&fa, STDOUT_FILENO, options.stdout_mode);
    if (rc == 0) rc = add_stream(&fa, STDERR_FILENO, options.stderr_mode);
    if (rc == 0 && !cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // Every descriptor of ours is close-on-exec already; this catches any a library opened
    // without the flag.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);

    // The launcher's environment, less what the options replace, then the options' entries.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto name = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq + 1);
        const bool replaced = name.ends_with('=') &&
                              std::any_of(options.environment.begin(), options.environment.end(),
                                          [&](const std::string& o) { return std::string_view(o).starts_with(name); });
        if (!replaced) envp.push_back(*e);
    }
    std::vector<std::string> extra = options.environment;
    for (auto& o : extra) envp.push_back(o.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, program_text.c_str(), &fa, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_code(rc));

    // Our unreaped child: its pid cannot be reused before we wait, so this names it.
    const int pidfd = ::pidfd_open(pid, 0);
    return ChildProcess(pid, pidfd);
}

bool watch_pidfd_end(pid_t pid, int pidfd, std::function<void()> on_end) {
    ExitCallback cb = [on_end = std::move(on_end)](std::expected<ExitStatus, std::error_code>) { on_end(); };
    ExitDispatch none;
    if (ExitWaiter::instance().add(pid, pidfd, cb, none, false)) return true;
    ::close(pidfd);
    return false;
}

void watch_child_exit(ChildProcess child, ExitCallback on_exit, ExitDispatch dispatch) {
    if (!child.valid()) return;
    int pidfd = -1;
    const pid_t pid = child.release_pid(pidfd);
    if (pidfd >= 0 && ExitWaiter::instance().add(pid, pidfd, on_exit, dispatch)) return;
    // No pidfd (old kernel) or no epoll: a thread of its own waits for this child.
    std::thread([pid, pidfd, cb = std::move(on_exit), dispatch = std::move(dispatch)]() mutable {
        auto result = reap(pid, pidfd);
        if (pidfd >= 0) ::close(pidfd);
        deliver(cb, dispatch, std::move(result));
    }).detach();
}

namespace {

std::expected<std::string, std::error_code> read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    std::string out;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    ::close(fd);
    return out;
}

// The boot id does not change while the system runs: read once it reads.
std::string current_boot_id() {
    static std::mutex mutex;
    static std::string known;
    std::lock_guard lock(mutex);
    if (known.empty()) {
        if (auto boot = read_small("/proc/sys/kernel/random/boot_id")) {
            known = *boot;
            while (!known.empty() && (known.back() == '\n' || known.back() == ' ')) known.pop_back();
        }
    }
    return known;
}

}  // namespace

std::expected<ProcessIdentity, std::error_code> process_identity(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::unexpected(errno_code(ESRCH));
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_small(dir + "/stat");
    if (!stat) return std::unexpected(stat.error().value() == ENOENT ? errno_code(ESRCH) : stat.error());
    // The command name in parentheses may hold anything; the fields after its last ")" are
    // the state (3rd field) and, 19 further on, the start time (22nd).
    const auto paren = stat->rfind(')');
    if (paren == std::string::npos) return std::unexpected(errno_code(EIO));
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(paren + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (fields.size() < 20) return std::unexpected(errno_code(EIO));
    if (fields[0] == "Z" || fields[0] == "X") return std::unexpected(errno_code(ESRCH));
    ProcessIdentity id;
    const std::string ticks(fields[19]);
    char* end = nullptr;
    id.start_ticks = std::strtoull(ticks.c_str(), &end, 10);
    if (ticks.empty() || *end != '\0') return std::unexpected(errno_code(EIO));
    id.boot_id = current_boot_id();
    return id;
}

std::optional<std::int64_t> process_start_unix_ns(const ProcessIdentity& identity) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0 || identity.start_ticks == 0) return std::nullopt;
    // The start is counted on the boot clock; where the boot lies on the wall clock is read now.
    timespec wall{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    constexpr std::int64_t kNs = 1'000'000'000;
    const std::int64_t booted = (wall.tv_sec - boot.tv_sec) * kNs + (wall.tv_nsec - boot.tv_nsec);
    const auto ticks = static_cast<std::int64_t>(identity.start_ticks);
    return booted + ticks / hz * kNs + ticks % hz * kNs / hz;
}

ProcessMatch match_process(std::uint64_t pid, const ProcessIdentity& expected) {
    if (expected.start_ticks == 0 || expected.boot_id.empty()) return ProcessMatch::Unsure;
    auto now = process_identity(pid);
    if (!now) return now.error().value() == ESRCH ? ProcessMatch::Gone : ProcessMatch::Unsure;
    if (now->boot_id.empty()) return ProcessMatch::Unsure;
    // Another boot ended every process of the earlier one.
    if (now->boot_id != expected.boot_id || now->start_ticks != expected.start_ticks) return ProcessMatch::Gone;
    return ProcessMatch::Same;
}

std::error_code watch_process_end(std::uint64_t pid, const ProcessIdentity& expected, std::function<void()> on_end,
                                  ExitDispatch dispatch) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return errno_code(ESRCH);
    const pid_t p = static_cast<pid_t>(pid);
    // Opened first, checked second: a pidfd names one process for good, so a process that
    // passes the check afterwards is the one the descriptor watches.
    const int pidfd = ::pidfd_open(p, 0);
    if (pidfd < 0) return errno_code(errno);
    if (const auto match = match_process(pid, expected); match != ProcessMatch::Same) {
        ::close(pidfd);
        return errno_code(match == ProcessMatch::Gone ? ESRCH : EIO);
    }
    // A Windows program of an earlier run: its prefix is tidied after it, as after our own.
    ExitCallback cb = [on_end = std::move(on_end),
                       prefix = wine_prefix_of(p)](std::expected<ExitStatus, std::error_code>) {
        if (prefix) tidy_wine_prefix_later(*prefix);
        if (on_end) on_end();
    };
    if (ExitWaiter::instance().add(p, pidfd, cb, dispatch, false)) return {};
    ::close(pidfd);
    return errno_code(ENOSYS);
}

std::error_code kill_identified_group(std::uint64_t pid, const ProcessIdentity& expected) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return errno_code(ESRCH);
    const pid_t p = static_cast<pid_t>(pid);
    // The pidfd holds the process: while it is open and the process not reaped, its id, and
    // so the id of the group it leads, cannot pass to another.
    const int pidfd = ::pidfd_open(p, 0);
    if (pidfd < 0) return errno_code(errno);
    std::error_code result;
    if (const auto match = match_process(pid, expected); match != ProcessMatch::Same) {
        result = errno_code(match == ProcessMatch::Gone ? ESRCH : EIO);
    } else {
        const bool leads_group = ::getpgid(p) == p;
        const int group_rc = leads_group ? ::kill(-p, SIGKILL) : -1;
        const int group_errno = errno;
        if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0 && (!leads_group || group_rc != 0)) {
            result = errno_code(leads_group ? group_errno : errno);
        }
    }
    ::close(pidfd);
    return result;
}

Liveness probe_process(std::uint64_t pid) {
    // 0 and negative values would address process groups; larger ones cannot be pids.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return Liveness::Gone;
    const pid_t p = static_cast<pid_t>(pid);
    if (::kill(p, 0) != 0) {
        if (errno == ESRCH) return Liveness::Gone;
        if (errno != EPERM) return Liveness::ProbeFailed;  // EPERM: it exists, owned by another user
    }
    // A zombie answers kill() but no longer runs.
    const std::string stat_path = "/proc/" + std::to_string(p) + "/stat";
    const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        const std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size()) {
            const char state = line[paren + 2];
            if (state == 'Z' || state == 'X') return Liveness::Gone;
        }
    }
    return Liveness::Alive;
}

}  // namespace qh::platform
