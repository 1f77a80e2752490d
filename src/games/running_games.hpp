// The state object `running`: games this launcher started and has not yet seen exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "data/lock.hpp"

namespace qh {

namespace platform {
class ChildProcess;
}

struct RunningGame {
    std::string version;
    std::uint32_t pid = 0;
};

inline nlohmann::ordered_json to_json(const RunningGame& g) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = g.version;
    j["pid"] = g.pid;
    return j;
}

// How a game this run started ended, kept a while so that the page can tell a game that
// could not start from one that ran.
struct GameExit {
    std::string version;
    std::uint32_t pid = 0;
    std::string status;            // "exit code 3", "signal 11"
    std::optional<int> code;       // none when a signal ended it
    std::uint64_t ran_ms = 0;      // from the start to the end that was seen
    std::chrono::steady_clock::time_point seen;
};

inline constexpr std::chrono::seconds kGameExitKept{60};
inline constexpr std::size_t kGameExitsKept = 32;

struct RunningGames {
    RecoverableMutex mutex;
    std::unordered_map<std::string, RunningGame> games;  // by exact version text
    std::vector<GameExit> exits;                         // the latest few, oldest first
    // Versions a launch has claimed but not yet registered, with the claim's id, so that two
    // overlapping launches of one version cannot both start a game.
    std::unordered_map<std::string, std::uint64_t> starting;
    std::uint64_t next_claim = 1;
};

// Looks at the table only; queries no process and never fails. A version whose launch is
// under way counts as running: nothing may delete or repair it meanwhile.
inline bool is_version_running(RunningGames& running, const std::string& version) {
    auto guard = lock_or_recover(running.mutex);
    return running.games.contains(version) || running.starting.contains(version);
}

inline std::vector<RunningGame> snapshot_running_games(RunningGames& running) {
    auto guard = lock_or_recover(running.mutex);
    std::vector<RunningGame> out;
    out.reserve(running.games.size());
    for (const auto& [_, g] : running.games) out.push_back(g);
    return out;
}

void record_game_exit(RunningGames& running, GameExit exit);
// The latest kept exit of the version, if it ended within kGameExitKept.
std::optional<GameExit> recent_game_exit(RunningGames& running, std::string_view version);

// A launch's claim on a version, from the running check until the game is registered.
// Dropping it releases the claim, unless the game was registered in the meantime.
class LaunchClaim {
public:
    LaunchClaim(RunningGames& running, std::string version, std::uint64_t id)
        : running_(&running), version_(std::move(version)), id_(id) {}
    ~LaunchClaim();
    LaunchClaim(LaunchClaim&& other) noexcept
        : running_(other.running_), version_(std::move(other.version_)), id_(other.id_) {
        other.running_ = nullptr;
    }
    LaunchClaim(const LaunchClaim&) = delete;
    LaunchClaim& operator=(const LaunchClaim&) = delete;
    LaunchClaim& operator=(LaunchClaim&&) = delete;

private:
    RunningGames* running_;
    std::string version_;
    std::uint64_t id_;
};

// Under one hold of the lock: none when the version runs or another launch claimed it.
std::optional<LaunchClaim> claim_launch(RunningGames& running, const std::string& version);

// runtime/running/<sanitised version>.pid under the data root.
std::filesystem::path pid_file_path(const std::filesystem::path& root, std::string_view version);

// Starts the game, writes its pid file, registers it (ending any launch claim on the version)
// and starts its exit watcher. When the pid file cannot be written the game is stopped and
// reaped before the io error is returned, so that no untracked game runs.
Result<std::uint32_t> spawn_game(const std::shared_ptr<RunningGames>& running, const std::string& version,
                                 const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& root);

// Waits for the game's end off any task, then deletes its pid file and its entry.
void watch_game_exit(platform::ChildProcess child, std::shared_ptr<RunningGames> running, std::string version,
                     std::filesystem::path pid_file, std::uint32_t pid);

}  // namespace qh
