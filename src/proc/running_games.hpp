// The state object `running`: games this launcher started and has not yet seen exit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lock/lock.hpp"

namespace qh {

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

struct RunningGames {
    RecoverableMutex mutex;
    std::unordered_map<std::string, RunningGame> games;  // by exact version text
};

// Looks at the table only; queries no process and never fails.
inline bool is_version_running(RunningGames& running, const std::string& version) {
    auto guard = lock_or_recover(running.mutex);
    return running.games.contains(version);
}

inline std::vector<RunningGame> snapshot_running_games(RunningGames& running) {
    auto guard = lock_or_recover(running.mutex);
    std::vector<RunningGame> out;
    out.reserve(running.games.size());
    for (const auto& [_, g] : running.games) out.push_back(g);
    return out;
}

}  // namespace qh
