/*
 * Carries a game from launch claim to recorded exit, with one mutex guarding the shared tables. A
 * launch claims its version first; spawn_game then starts the process, writes the pid file and
 * replaces the claim with an entry in games. The watcher's callback later notes the exit and
 * removes both file and entry. While a claim or an entry exists, further claims on that version
 * are refused. Spawning and file work happen outside the mutex, so queries don't wait for them.
 */
#include "games/running_games.hpp"

#include <fmt/format.h>

#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "base/file_caps.hpp"
#include "data/paths.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows_program.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("proc");

std::string os_error_text(const std::error_code& ec) { return platform::spawn_error_text(ec); }

}  // namespace

// Holds a plain pointer, so the RunningGames must outlive the claim. A moved-from claim has a null
// pointer and releases nothing.
LaunchClaim::~LaunchClaim() {
    if (!running_) return;
    auto guard = lock_or_recover(running_->mutex);
    // Only our own claim: after the game was registered and has ended, a newer launch may
    // hold a claim of its own on the same version.
    const auto it = running_->starting.find(version_);
    // If claim 1 was replaced by a registered game that has since ended, and a newer launch holds
    // claim 2, the ids differ and claim 2 stays.
    if (it != running_->starting.end() && it->second == id_) running_->starting.erase(it);
}

std::optional<LaunchClaim> claim_launch(RunningGames& running, const std::string& version) {
    auto guard = lock_or_recover(running.mutex);
    if (running.games.contains(version) || running.starting.contains(version)) return std::nullopt;
    // Taken under the lock, so two claims can't share an id.
    const std::uint64_t id = running.next_claim++;
    running.starting.emplace(version, id);
    return LaunchClaim(running, version, id);
}

// Old exits are dropped only when a new one arrives, measured against the new one's time: an exit
// 61 seconds older goes, one exactly 60 seconds older stays. This must run before the move. If the
// list then holds 33, the oldest one is cut.
void record_game_exit(RunningGames& running, GameExit exit) {
    auto guard = lock_or_recover(running.mutex);
    auto& exits = running.exits;
    std::erase_if(exits, [&](const GameExit& e) { return exit.seen - e.seen > kGameExitKept; });
    exits.push_back(std::move(exit));
    if (exits.size() > kGameExitsKept) exits.erase(exits.begin(), exits.end() - kGameExitsKept);
}

std::optional<GameExit> recent_game_exit(RunningGames& running, std::string_view version) {
    const auto now = std::chrono::steady_clock::now();
    auto guard = lock_or_recover(running.mutex);
    // Searches from the newest end, so a version that ended twice reports its later exit. Age is
    // checked again because stale exits remain listed until the next one is recorded.
    for (auto it = running.exits.rbegin(); it != running.exits.rend(); ++it) {
        if (it->version == version && now - it->seen <= kGameExitKept) return *it;
    }
    return std::nullopt;
}

std::filesystem::path pid_file_path(const std::filesystem::path& root, std::string_view version) {
    return join_owned(running_dir(root), sanitize_component(version) + ".pid");
}

Result<std::uint32_t> spawn_game(const std::shared_ptr<RunningGames>& running, const std::string& version,
                                 const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& root) {
    const std::filesystem::path folder = exe.parent_path();
    // A bare "game" has an empty parent and "/" is its own parent; neither gives a folder to use
    // as the working directory.
    if (folder.empty() || !exe.has_filename() || folder == exe) return fail(LauncherError::other("exe has no parent dir"));

    platform::SpawnOptions options;
    options.program = exe;
    options.args = args;
    options.working_dir = folder;
    options.group = platform::ProcessGroup::New;
    auto child = platform::spawn_program(options, wine_prefix_dir(root));
    if (!child) return fail(LauncherError::other(fmt::format("spawn {}: {}", exe.string(), os_error_text(child.error()))));
    // Checked before the cast, which would turn -1 into 4294967295.
    if (child->pid() <= 0) return fail(LauncherError::other("child has no PID"));
    const auto pid = static_cast<std::uint32_t>(child->pid());

    const std::filesystem::path pid_file = pid_file_path(root, version);
    (void)platform::make_folders(pid_file.parent_path());
    // Written whole through a rename: a torn write could leave a prefix of the pid, which
    // might name some other live process at the next start-up.
    if (auto written = write_atomic(pid_file, std::to_string(pid), kPidFileCap); !written) {
        // Untracked, the game could neither be seen nor refused a second launch.
        (void)child->kill_and_reap();
        QH_WARN(kTarget, "stopped game whose pid file could not be written", log::str("version", version),
                log::num("pid", pid), log::display("error", std::string_view(written.error().display())));
        // The claim is left alone on this path; the caller's LaunchClaim releases it.
        return fail(written.error());
    }

    QH_INFO(kTarget, "spawned game process", log::str("version", version), log::num("pid", pid));
    {
        // Entry and claim change under one hold of the lock, so no query finds the version idle in
        // between.
        auto guard = lock_or_recover(running->mutex);
        running->games.insert_or_assign(version, RunningGame{version, pid});
        running->starting.erase(version);
    }
    // Must follow the registration: a game that ends at once would otherwise have its entry erased
    // before it was added, and the version would then count as running for good.
    watch_game_exit(std::move(*child), running, version, pid_file, pid);
    return pid;
}

void watch_game_exit(platform::ChildProcess child, std::shared_ptr<RunningGames> running, std::string version,
                     std::filesystem::path pid_file, std::uint32_t pid) {
    // Called right after the start, so the start is measured from here.
    const auto started = std::chrono::steady_clock::now();
    // The callback owns a share of RunningGames, keeping the tables alive until the game ends,
    // whatever the launcher's other holders do.
    platform::watch_child_exit(
        std::move(child),
        [running = std::move(running), version = std::move(version), pid_file = std::move(pid_file), pid,
         started](std::expected<platform::ExitStatus, std::error_code> result) {
            // A failed wait records no exit, yet the cleanup below still runs, so the version can
            // be launched again.
            if (result) {
                QH_INFO(kTarget, "game exited", log::str("version", version), log::num("pid", pid),
                        log::display("status", std::string_view(platform::format_exit_status(*result))));
                const auto now = std::chrono::steady_clock::now();
                const auto& s = *result;
                // Exit code 3 gives "exit code 3" with code 3; signal 11 gives "signal 11" with no
                // code. Recorded before the entry goes, so whoever sees the version stop running
                // can already find its exit.
                record_game_exit(
                    *running,
                    {version, pid, s.signalled ? fmt::format("signal {}", s.code) : fmt::format("exit code {}", s.code),
                     s.signalled ? std::nullopt : std::optional<int>(s.code),
                     static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()),
                     now});
            } else {
                QH_WARN(kTarget, fmt::format("child wait error: {}", os_error_text(result.error())),
                        log::str("version", version), log::num("pid", pid));
            }
            // The file goes before the entry: once the entry is gone a new launch of this
            // version may write its own pid file, which must not be deleted here.
            (void)platform::remove_path(pid_file);
            auto guard = lock_or_recover(running->mutex);
            running->games.erase(version);
        },
        &rt::spawn);
}

}  // namespace qh
