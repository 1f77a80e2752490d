/*
 * Binds the page's install and upkeep commands to the functions that do the work. Each handler
 * lists readers for shared state and page arguments, and a lambda with matching parameters unwraps
 * the shared pointers and passes on the root folder and plain objects. Install and cancel meet
 * through the shared CancelMap, since each call runs as its own task. Install, repair, delete and
 * the size query share one DataSizeCache. Install and repair also report progress messages through
 * the page's channel.
 */
#include "commands/install.hpp"

#include "data/data_size.hpp"
#include "install/install_version.hpp"
#include "upkeep/repair.hpp"
#include "upkeep/verify.hpp"
#include "upkeep/delete.hpp"
#include "command/args.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "games/running_games.hpp"
#include "servers/dedicated.hpp"

namespace qh {
namespace {

constexpr const char* kInstallTarget = QH_TARGET("commands::install");
// Used by the size query alone, which therefore logs under the diagnostics target although its
// handler stands here.
constexpr const char* kMaintenanceTarget = QH_TARGET("commands::diagnostics");

}  // namespace

void install_version_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kInstallTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<HttpClient>& http,
           const std::shared_ptr<CancelMap>& cancels, const std::shared_ptr<DataSizeCache>& data_size,
           const std::string& version, const ChannelRef& on_event) {
            // The channel reference is captured by copy, so the callback does not depend on this
            // lambda's parameter staying alive. The outcome of try_send is returned to the
            // installer rather than dropped.
            return install_version(paths->root, *http, *cancels, *data_size, version,
                                   [on_event](const OrderedJson& message) { return on_event.try_send(message); });
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"), cmd::state<CancelMap>("cancels"),
        cmd::state<DataSizeCache>("dataSize"), cmd::text("version"), cmd::channel("onEvent"));
}

void cancel_install_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kInstallTarget,
        [](const std::shared_ptr<CancelMap>& cancels, const std::string& version) -> Status {
            // The version text is the key that ties this request to an install. The answer is
            // success as soon as the request has been made; it does not wait for the install to
            // stop.
            cancel_install(*cancels, version);
            return {};
        },
        cmd::state<CancelMap>("cancels"), cmd::text("version"));
}

void verify_version_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kInstallTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::string& version) {
            return verify_version(paths->root, version);
        },
        cmd::state<AppPaths>("paths"), cmd::text("version"));
}

// Repair takes RunningGames where install takes the CancelMap, so cancel_install has no handle on
// a repair through this call.
void repair_version_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kInstallTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<HttpClient>& http,
           const std::shared_ptr<RunningGames>& running, const std::shared_ptr<DataSizeCache>& data_size,
           const std::string& version, const ChannelRef& on_event) {
            return repair_version(paths->root, *http, *running, *data_size, version,
                                  [on_event](const OrderedJson& message) { return on_event.try_send(message); });
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"), cmd::state<RunningGames>("running"),
        cmd::state<DataSizeCache>("dataSize"), cmd::text("version"), cmd::channel("onEvent"));
}

void delete_version_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kInstallTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<RunningGames>& running,
           const std::shared_ptr<DataSizeCache>& data_size, const std::shared_ptr<ServerRegistry>& registry,
           const std::string& version) {
            // The callback lets the delete code ask which server uses a version without knowing
            // the registry. It captures by reference, so it may be called only while
            // delete_version is running and must not be stored.
            return delete_version(paths->root, *running, *data_size, version, [&](const std::string& v) {
                return server_of_version(*registry, paths->root, v);
            });
        },
        cmd::state<AppPaths>("paths"), cmd::state<RunningGames>("running"), cmd::state<DataSizeCache>("dataSize"),
        cmd::state<ServerRegistry>("registry"), cmd::text("version"));
}

void get_data_size_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kMaintenanceTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<DataSizeCache>& data_size) {
            // The size goes through the shared cache, the same object that install, repair and
            // delete receive, and is wrapped as JSON here to be the answer.
            return OrderedJson(data_size_cached(*data_size, paths->root));
        },
        cmd::state<AppPaths>("paths"), cmd::state<DataSizeCache>("dataSize"));
}

}  // namespace qh
