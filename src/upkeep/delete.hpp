// Deleting an installed version, then collecting the store.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "data/data_size.hpp"
#include "games/running_games.hpp"

namespace qh {

// The dedicated server that runs from a version's folder, named for a message, or none.
using VersionServer = std::function<std::optional<std::string>(const std::string& version)>;

// Refuses a version whose game or dedicated server runs; removes the folder, clears the cached
// size, collects the store (a failed collection is logged, not answered) and clears the size
// again.
Status delete_version(const std::filesystem::path& root, RunningGames& running, DataSizeCache& data_size,
                      const std::string& version, const VersionServer& serving = {});

}  // namespace qh
