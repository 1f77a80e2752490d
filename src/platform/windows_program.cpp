#include "platform/windows_program.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/private_file.hpp"
#include "platform/sys_detail.hpp"

namespace qh::platform {
namespace {

// How long Wine's helpers may stay after the last program of a prefix: longer than the
// wineserver's default persistence (3 s), which ends them by itself.
constexpr auto kHelperGrace = std::chrono::seconds(10);
constexpr auto kHelperPoll = std::chrono::milliseconds(250);
// How long a wineserver asked to end may take to save the registry.
constexpr auto kServerExit = std::chrono::seconds(5);

// A tidy-up that kills the helpers and a start in the same prefix never overlap: a program
// that starts is counted before its prefix's server can be taken from it.
std::mutex& prefix_mutex() {
    static std::mutex m;
    return m;
}

class WineCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "wine"; }
    std::string message(int value) const override {
        switch (static_cast<WineErrc>(value)) {
        case WineErrc::NoRunner:
            return fmt::format("this is a Windows program and no Wine was found to start it: install Wine "
                               "(on Debian: apt-get install wine) or set {} to the wine program's path",
                               kWineRunnerVariable);
        case WineErrc::VariableUnusable:
            return fmt::format("this is a Windows program and {} names no executable program to start it: "
                               "set it to the wine program's path, or unset it to use wine from PATH",
                               kWineRunnerVariable);
        }
        return "Wine error";
    }
};

std::error_code wine_error(WineErrc e) { return {static_cast<int>(e), wine_category()}; }

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry means the working folder, which is nobody's choice of program.
        if (!dir.empty() && dir.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Reads a small /proc file of the process behind `dir_fd` (its /proc/<pid> folder).
std::optional<std::string> read_proc(int dir_fd, const char* name) {
    Fd fd(openat_retry(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 1024 * 1024) break;
    }
    return out;
}

std::optional<std::string> prefix_in_environment(const std::string& environ_text) {
    constexpr std::string_view key = "WINEPREFIX=";
    std::string_view rest(environ_text);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Wine's own processes, which it starts for a prefix and ends when no program needs them.
bool is_wine_helper(std::string_view argv0) {
    const auto slash = argv0.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<std::string_view, 14> helpers = {
        "wineserver",  "wineserver64",   "wineserver32", "services.exe",        "winedevice.exe",
        "plugplay.exe", "explorer.exe",  "svchost.exe",  "rpcss.exe",           "wineboot.exe",
        "winemenubuilder.exe", "conhost.exe", "rundll32.exe", "iexplore.exe",
    };
    return std::find(helpers.begin(), helpers.end(), name) != helpers.end();
}

struct ScannedProcess {
    Fd pidfd;
    bool helper = false;
    bool server = false;  // the prefix's wineserver
};

// Every live process of this user whose WINEPREFIX is `prefix`, each held by a pidfd taken
// before it was read, so that what is signalled later is what was read here.
std::vector<ScannedProcess> scan(const std::string& prefix) {
    std::vector<ScannedProcess> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const uid_t uid = ::getuid();
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        Fd pidfd(::pidfd_open(static_cast<pid_t>(pid), 0));
        if (!pidfd.ok()) continue;
        Fd dir(openat_retry(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.ok()) continue;
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0 || st.st_uid != uid) continue;
        const auto environ_text = read_proc(dir.get(), "environ");
        if (!environ_text || prefix_in_environment(*environ_text) != prefix) continue;  // a zombie reads empty
        const auto cmdline = read_proc(dir.get(), "cmdline").value_or("");
        const std::string_view argv0(cmdline.c_str());
        const bool server = argv0.substr(argv0.find_last_of('/') + 1).starts_with("wineserver");
        out.push_back({std::move(pidfd), is_wine_helper(argv0), server});
    }
    ::closedir(proc);
    return out;
}

bool any_program(const std::vector<ScannedProcess>& found) {
    return std::any_of(found.begin(), found.end(), [](const ScannedProcess& p) { return !p.helper; });
}

void tidy_prefix(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kHelperGrace;
    for (;;) {
        const auto found = scan(prefix);
        // A program still runs (its own end tidies), or Wine has ended its helpers itself.
        if (any_program(found) || found.empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kHelperPoll);
    }
    std::lock_guard lock(prefix_mutex());
    auto found = scan(prefix);
    if (any_program(found)) return;
    // SIGTERM first: the wineserver saves the prefix's registry before it goes. The helpers
    // stay without it, so they are killed once it has gone (or has not, in time).
    bool asked = false;
    for (auto& p : found) {
        if (p.server) asked = ::pidfd_send_signal(p.pidfd.get(), SIGTERM, nullptr, 0) == 0 || asked;
    }
    if (asked) {
        const auto until = std::chrono::steady_clock::now() + kServerExit;
        while (std::chrono::steady_clock::now() < until) {
            const auto now = scan(prefix);
            if (std::none_of(now.begin(), now.end(), [](const ScannedProcess& p) { return p.server; })) break;
            std::this_thread::sleep_for(kHelperPoll);
        }
    }
    for (auto& p : found) (void)::pidfd_send_signal(p.pidfd.get(), SIGKILL, nullptr, 0);
}

}  // namespace

const std::error_category& wine_category() {
    static const WineCategory category;
    return category;
}

std::string spawn_error_text(const std::error_code& ec) {
    if (ec.category() == wine_category()) return ec.message();
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool is_windows_program(const std::filesystem::path& file) {
    Fd fd(open_retry(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    unsigned char dos[64];
    if (::pread(fd.get(), dos, sizeof dos, 0) != static_cast<ssize_t>(sizeof dos)) return false;
    if (dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint32_t pe_offset = static_cast<std::uint32_t>(dos[0x3c]) | static_cast<std::uint32_t>(dos[0x3d]) << 8 |
                                    static_cast<std::uint32_t>(dos[0x3e]) << 16 | static_cast<std::uint32_t>(dos[0x3f]) << 24;
    unsigned char pe[4];
    if (::pread(fd.get(), pe, sizeof pe, static_cast<off_t>(pe_offset)) != static_cast<ssize_t>(sizeof pe)) return false;
    return std::memcmp(pe, "PE\0\0", 4) == 0;
}

std::expected<std::filesystem::path, std::error_code> find_wine_runner() {
    const char* named = std::getenv(kWineRunnerVariable);
    if (named && *named) {
        const std::string_view text(named);
        if (text.find('/') == std::string_view::npos) {
            if (auto found = on_path(text)) return *found;
        } else if (text.front() == '/' && is_executable_file(text)) {
            return std::filesystem::path(text);
        }
        return std::unexpected(wine_error(WineErrc::VariableUnusable));
    }
    for (const char* name : {"wine", "wine64"}) {
        if (auto found = on_path(name)) return *found;
    }
    return std::unexpected(wine_error(WineErrc::NoRunner));
}

std::expected<ChildProcess, std::error_code> spawn_program(SpawnOptions options,
                                                           const std::filesystem::path& wine_prefix) {
    if (!is_windows_program(options.program)) return spawn_process(options);
    auto runner = find_wine_runner();
    if (!runner) return std::unexpected(runner.error());
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::absolute(options.program, ec);
    if (ec) return std::unexpected(ec);
    // Wine fills an empty prefix folder on its first start; it must be the user's own.
    if (auto made = ensure_private_dir(wine_prefix); !made) {
        return std::unexpected(made.error().os_error().value_or(std::error_code(EACCES, std::system_category())));
    }

    options.args.insert(options.args.begin(), program.string());
    options.program = *runner;
    options.environment.push_back("WINEPREFIX=" + wine_prefix.string());
    // Wine's diagnostics would fill the server's console (the launcher's own streams).
    const char* debug = std::getenv("WINEDEBUG");
    if (!debug) options.environment.emplace_back("WINEDEBUG=-all");

    std::lock_guard lock(prefix_mutex());
    auto child = spawn_process(options);
    if (!child) return child;
    // A second watch of the same process, which does not reap it: the owner's exit watcher does.
    const int pidfd = ::pidfd_open(child->pid(), 0);
    if (pidfd >= 0) {
        (void)watch_pidfd_end(child->pid(), pidfd,
                              [prefix = wine_prefix.string()] { tidy_wine_prefix_later(prefix); });
    }
    return child;
}

PrefixProcesses scan_wine_prefix(const std::filesystem::path& wine_prefix) {
    PrefixProcesses out;
    for (const auto& p : scan(wine_prefix.string())) (p.helper ? out.helpers : out.programs)++;
    return out;
}

std::optional<std::string> wine_prefix_of(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    // Only a process the Wine loader runs: a native program may carry a WINEPREFIX of the
    // user's own from the launcher's environment.
    char exe[4096];
    const ssize_t n = ::readlinkat(fd.get(), "exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view exe_path(exe, static_cast<std::size_t>(n));
    if (!exe_path.substr(exe_path.find_last_of('/') + 1).starts_with("wine")) return std::nullopt;
    const auto text = read_proc(fd.get(), "environ");
    if (!text) return std::nullopt;
    auto prefix = prefix_in_environment(*text);
    if (prefix && prefix->empty()) return std::nullopt;
    return prefix;
}

void tidy_wine_prefix_later(std::string prefix) {
    try {
        std::thread([prefix = std::move(prefix)] { tidy_prefix(prefix); }).detach();
    } catch (const std::system_error&) {
        // No thread: Wine's own persistence still ends the helpers.
    }
}

}  // namespace qh::platform
