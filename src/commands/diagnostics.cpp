/*
 * Runs the diagnostics bundle command, handing the writer the root folder and the shared record of
 * running games and answering with its result.
 */
#include "commands/diagnostics.hpp"

#include "command/args.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "maintenance/diagnostics.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::diagnostics");

}  // namespace

// RunningGames is passed as the live shared object, not as a snapshot taken here.
void create_diagnostics_bundle_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<RunningGames>& running) {
            return write_diagnostics_bundle(paths->root, *running);
        },
        cmd::state<AppPaths>("paths"), cmd::state<RunningGames>("running"));
}

}  // namespace qh
