/*
 * Passes the game commands straight to their actions, with no adapting lambdas, so the readers
 * must match each action's parameters in order. All four share one RunningGames object, through
 * which a launch becomes visible to the later queries.
 */
#include "commands/launch.hpp"

#include "command/args.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "games/launch.hpp"

namespace qh {

void launch_version_handler(InvokeCall call) {
    // extraArgs may be left out by the page, and only the version is named as a field.
    cmd::run_fields(std::move(call), kLaunchTarget, {"version"}, &launch_version, cmd::state<AppPaths>("paths"),
                    cmd::state<RunningGames>("running"), cmd::text("version"), cmd::optional_texts("extraArgs"));
}

void is_running_handler(InvokeCall call) {
    cmd::run(std::move(call), kLaunchTarget, &is_running, cmd::state<RunningGames>("running"), cmd::text("version"));
}

void game_exit_handler(InvokeCall call) {
    cmd::run(std::move(call), kLaunchTarget, &game_exit, cmd::state<RunningGames>("running"), cmd::text("version"));
}

void list_running_handler(InvokeCall call) {
    cmd::run_with(std::move(call), kLaunchTarget, cmd::no_fields, &list_running, cmd::state<RunningGames>("running"));
}

}  // namespace qh
