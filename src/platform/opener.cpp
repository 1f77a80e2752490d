/*
 * Hands a URL or an existing local path to xdg-open and reports failures that show early. The
 * target is first sorted by its scheme: a URL passes unchanged, anything else becomes an absolute
 * path that must exist. The program then runs in its own session while a detached thread waits for
 * it, and the caller waits on a future for at most the settle time.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qh::platform {
namespace {

// "scheme:" per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool has_url_scheme(std::string_view text) {
    const auto colon = text.find(':');
    // In "mailto:x" the colon is at index 6 and the letters before it are checked; in "a:b" it is
    // at 1, so the text is treated as a path.
    if (colon == std::string_view::npos || colon < 2) return false;  // "C:" is no scheme here either
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

Status open_with_default_handler(std::string_view target_view, std::chrono::milliseconds settle) {
    if (target_view.empty()) return fail(LauncherError::other("nothing to open: the target is empty"));
    std::string target(target_view);
    if (target.find('\0') != std::string::npos) return fail(LauncherError::other("the target holds a NUL character"));
    if (!has_url_scheme(target)) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(target, ec);
        if (ec) return fail(LauncherError::other(os_error_text(ec.value())));
        struct stat st {};
        if (::stat(absolute.c_str(), &st) != 0) return fail(LauncherError::other(os_error_text(errno)));
        target = absolute.string();  // absolute, so it can never read as an option
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output go to /dev/null; stderr stays inherited, so messages of the handler still
    // reach ours.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the handler outlives us and gets none of our terminal's signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    // argv takes pointers to writable characters, hence a string of our own instead of the
    // literal.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so rc is formatted below, not errno.
    const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(LauncherError::other(fmt::format("cannot start xdg-open: {}", os_error_text(rc))));

    // A waiter reaps the child whenever it ends; we look at its status only for a while.
    auto status = std::make_shared<std::promise<int>>();
    // The thread shares ownership of the promise, because it may set the value long after this
    // function has returned and dropped the future.
    auto done = status->get_future();
    std::thread([pid, status] {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        status->set_value(ws);
    }).detach();
    // A future from a promise does not block when destroyed, so returning here really leaves the
    // child running.
    if (done.wait_for(settle) != std::future_status::ready) return {};
    const int ws = done.get();
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return {};
    if (WIFEXITED(ws)) {
        const int code = WEXITSTATUS(ws);
        const char* why = code == 1 ? "error in the command line" : code == 2 ? "one of the files does not exist"
                        : code == 3 ? "a required tool could not be found" : code == 4 ? "the action failed"
                                    : "it failed";
        return fail(LauncherError::other(fmt::format("xdg-open exited with status {}: {}", code, why)));
    }
    // waitpid without WUNTRACED reports only ended children, so a status that is no exit means a
    // signal.
    return fail(LauncherError::other(fmt::format("xdg-open ended by signal {}", WTERMSIG(ws))));
}

}  // namespace qh::platform
