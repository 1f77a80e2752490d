// Child processes: start, wait for the end without tying up a task, stop, and probe a pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qh::platform {

enum class StdStream : std::uint8_t {
    Null,     // /dev/null
    Inherit,  // the launcher's own descriptor
};

enum class ProcessGroup : std::uint8_t {
    New,         // a process group of its own, led by the child
    NewSession,  // a session (and group) of its own, detached from any terminal
};

struct SpawnOptions {
    std::filesystem::path program;   // run as given; never looked up in PATH, never through a shell
    std::vector<std::string> args;   // after argv[0], which is the program path
    std::filesystem::path working_dir;  // empty: the launcher's own
    StdStream stdin_mode = StdStream::Null;
    StdStream stdout_mode = StdStream::Null;
    StdStream stderr_mode = StdStream::Null;
    ProcessGroup group = ProcessGroup::New;
    // "NAME=value" entries that replace or add to the launcher's environment.
    std::vector<std::string> environment;
};

// How a child ended.
struct ExitStatus {
    bool signalled = false;
    int code = 0;    // exit code, or the signal number when signalled
    // The exit code as a shell reports it: a death by signal N counts as 128 + N.
    int as_code() const { return signalled ? 128 + code : code; }
};

// The "ExitStatus(ExitStatus(<code>))" form used in the exit log line.
std::string format_exit_status(const ExitStatus& status);

// A started child that has not been reaped yet. Dropping the handle neither stops nor
// orphans the child: it is handed to the exit waiter, which reaps it when it ends.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Blocks this thread until the child ends, then reaps it. For short waits only
    // (tests, a child just killed); long waits go through watch_child_exit.
    std::expected<ExitStatus, std::error_code> wait();
    // SIGKILL to the child and its process group. The child still has to be reaped.
    std::error_code kill();
    // Kills the child and its group, then reaps it.
    std::expected<ExitStatus, std::error_code> kill_and_reap();

    // Gives up ownership (for the exit waiter).
    pid_t release_pid(int& pidfd);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;  // -1 when the kernel offers no pidfd
};

// Starts the program. The child gets the launcher's environment, default signal
// dispositions, an empty signal mask and no descriptor beyond its three standard streams.
std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& options);

using ExitCallback = std::function<void(std::expected<ExitStatus, std::error_code>)>;
// Where the callbacks run: the launcher passes its task run-time's spawn, so that no callback
// holds up the waiter.
using ExitDispatch = std::function<void(std::function<void()>)>;

// Hands `on_exit` to `dispatch` once, after the child has ended and been reaped. One waiter
// thread serves every watched child; no task waits meanwhile.
void watch_child_exit(ChildProcess child, ExitCallback on_exit, ExitDispatch dispatch);

enum class Liveness : std::uint8_t {
    Alive,
    Gone,
    ProbeFailed,  // the system could not say
};

// What tells one process from a later one that reuses its id: its start time (clock ticks
// since boot) and the boot it belongs to. Neither changes when the process execs another
// program, so a server behind a launch script keeps the identity it had at its start.
struct ProcessIdentity {
    std::uint64_t start_ticks = 0;
    std::string boot_id;
    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live process `pid`; ESRCH when there is none (a zombie included).
std::expected<ProcessIdentity, std::error_code> process_identity(std::uint64_t pid);

// When the process of `identity` started, in nanoseconds since the Unix epoch as the wall
// clock now places it (to a clock tick); none when the system cannot say.
std::optional<std::int64_t> process_start_unix_ns(const ProcessIdentity& identity);

enum class ProcessMatch : std::uint8_t {
    Same,    // `pid` is still the process `expected` describes
    Gone,    // that process has ended: no such pid, a later process under it, or another boot
    Unsure,  // the system could not say, or `expected` says too little to tell
};

ProcessMatch match_process(std::uint64_t pid, const ProcessIdentity& expected);

// Watches a process that is not our child (a server an earlier run started), but only when it
// is still the process `expected` describes; otherwise ESRCH and nothing is watched. `on_end`
// goes to `dispatch` once the process has ended; its exit status cannot be known.
std::error_code watch_process_end(std::uint64_t pid, const ProcessIdentity& expected, std::function<void()> on_end,
                                  ExitDispatch dispatch);

// SIGKILL, only while `pid` is still the process `expected` describes (ESRCH when it has
// ended, EIO when that cannot be told): to the whole process group it leads, so that what a
// launch script started ends with it, or to it alone when it leads no group.
std::error_code kill_identified_group(std::uint64_t pid, const ProcessIdentity& expected);

// Whether a process with this id exists. Ids outside 1..INT_MAX cannot name a process
// here and are never handed to the system: they count as gone.
Liveness probe_process(std::uint64_t pid);

}  // namespace qh::platform
