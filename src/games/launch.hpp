// Starting an installed game version, and the read-only running-game commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include <nlohmann/json.hpp>
#include "log/log.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"

namespace qh {

inline constexpr const char* kLaunchTarget = QH_TARGET("commands::launch");

// A path from an install record against the path rules; kind_word is "client_exe",
// "server_exe" or "file". Refusal: install_corrupt "invalid <kind> path <quoted path>: <why>".
Status check_record_path(std::string_view kind_word, std::string_view path);

// Proves the version is installed and complete enough to run: its record reads, every path
// it names passes the path rules, the client is a file and every recorded file has its
// recorded size. Gives the client executable's path.
Result<std::filesystem::path> check_installed_client(const std::filesystem::path& root, const std::string& version);

// The game's command line: "--no-steam" without Steam, then the extra arguments unchanged.
std::vector<std::string> game_arguments(bool use_steam, const std::optional<std::vector<std::string>>& extra_args);

Result<std::uint32_t> launch_version(std::shared_ptr<AppPaths> paths, std::shared_ptr<RunningGames> running,
                                     std::string version, std::optional<std::vector<std::string>> extra_args);
bool is_running(std::shared_ptr<RunningGames> running, std::string version);
nlohmann::ordered_json list_running(std::shared_ptr<RunningGames> running);
// The version's latest game end this run saw within the last minute, or null.
nlohmann::ordered_json game_exit(std::shared_ptr<RunningGames> running, std::string version);

}  // namespace qh
