#include "games/launch.hpp"

#include <fmt/format.h>

#include "data/app_config.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"

namespace qh {
namespace {

Result<std::uint32_t> start_version(const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<RunningGames>& running,
                                    const std::string& version, const std::optional<std::vector<std::string>>& extra_args) {
    // The claim closes the gap between this check and the registration: an overlapping second
    // launch of the version (a double click) is refused like a running one. Every return
    // before registration drops it again.
    auto claim = claim_launch(*running, version);
    if (!claim) return fail(LauncherError::other(fmt::format("version {} is already running", version)));

    // The version's exclusion: no install, repair or delete changes its files between this
    // check and the game's registration, and each of them, once it has the lock, finds the
    // game running. Refused while one of them runs, naming it.
    auto hold = try_hold_version(paths->root, version, VersionWork::Launch);
    if (!hold) return fail(std::move(hold).error());

    auto exe = check_installed_client(paths->root, version);
    if (!exe) return fail(std::move(exe).error());
    auto config = load_app_config(paths->root);
    if (!config) return fail(std::move(config).error());
    const bool use_steam = config->use_steam;

    auto pid = spawn_game(running, version, *exe, game_arguments(use_steam, extra_args), paths->root);
    if (!pid) return pid;
    QH_INFO(kLaunchTarget, "launched", log::str("version", version), log::num("pid", *pid),
            log::boolean("use_steam", use_steam));
    return pid;
}

}  // namespace

Result<std::uint32_t> launch_version(std::shared_ptr<AppPaths> paths, std::shared_ptr<RunningGames> running,
                                     std::string version, std::optional<std::vector<std::string>> extra_args) {
    auto pid = start_version(paths, running, version, extra_args);
    // The page shows the failure once; the log keeps it for the diagnostics bundle.
    if (!pid) QH_ERROR(kLaunchTarget, "launch failed: " + pid.error().display(), log::str("version", version));
    return pid;
}

bool is_running(std::shared_ptr<RunningGames> running, std::string version) {
    return is_version_running(*running, version);
}

nlohmann::ordered_json list_running(std::shared_ptr<RunningGames> running) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& game : snapshot_running_games(*running)) out.push_back(to_json(game));
    return out;
}

nlohmann::ordered_json game_exit(std::shared_ptr<RunningGames> running, std::string version) {
    const auto exit = recent_game_exit(*running, version);
    if (!exit) return nullptr;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = exit->version;
    j["pid"] = exit->pid;
    j["status"] = exit->status;
    j["code"] = exit->code ? nlohmann::ordered_json(*exit->code) : nlohmann::ordered_json(nullptr);
    j["ran_ms"] = exit->ran_ms;
    return j;
}

}  // namespace qh
