#include "app/setup.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "net/http.hpp"
#include "data/data_size.hpp"
#include "install/install_version.hpp"
#include "upkeep/sweep.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/data_root.hpp"
#include "platform/paths.hpp"
#include "games/running_games.hpp"
#include "servers/discovery.hpp"
#include "servers/port_allocator.hpp"
#include "servers/server_registry.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET_ROOT;

}  // namespace

Status setup_app(AppHandle& app) {
    // The data root first: nothing is created or logged before it is known.
    auto resolved = platform::resolve_data_root();
    if (!resolved) return fail(LauncherError::other("resolve app_local_data_dir: " + resolved.error()));
    const fs::path root = *resolved;

    // The first-level folders, in this order; the first failure ends set-up.
    const std::array<fs::path, 9> folders = {
        settings_path(root).parent_path(), cached_manifest_path(root).parent_path(),
        downloads_dir(root), staging_dir(root), versions_dir(root), store_dir(root),
        locks_dir(root), running_dir(root), logs_dir(root),
    };
    for (const auto& dir : folders)
        if (const std::error_code ec = platform::make_folders(dir)) return fail(LauncherError::io(ec));
    // Settings, logs and records may name the release server with its credentials: the data
    // root is the user's alone.
    const int private_err = platform::set_mode(root, fs::perms::owner_all);

    // Logging, then the first line of every run.
    std::shared_ptr<log::LogWriterGuard> log_guard = log::start_logging(logs_dir(root));
    QH_INFO(kTarget, "launcher starting", log::str("version", kLauncherVersion), log::display("root", root));
    if (private_err != 0)
        QH_WARN(kTarget,
                fmt::format("could not make the data root private: {}",
                            std::error_code(private_err, std::generic_category()).message()),
                log::display("root", root));

    // One launcher per data root.
    auto lock = try_lock_file(locks_dir(root) / "launcher.lock");
    if (!lock) {
        QH_ERROR(kTarget, "failed to acquire launcher lock: " + lock.error().display());
        log_guard.reset();  // the queued lines reach the file before the process ends
        return fail(lock.error());
    }

    // What earlier runs left behind.
    run_startup_sweep(root);

    // The one HTTP client.
    auto http = HttpClient::build();
    if (!http) {
        release_lock_file(std::move(*lock));
        log_guard.reset();
        return fail(http.error());
    }

    // Dedicated servers that announce themselves in the discovery folder.
    auto discovery = std::make_shared<DiscoveryMap>(start_discovery_watcher());

    // The shared state objects, in this order; the launcher lock's slot stays the last of them.
    auto& state = app.state();
    state.manage(std::make_shared<AppPaths>(AppPaths{root}));
    state.manage(*http);
    state.manage(std::make_shared<RunningGames>());
    state.manage(std::make_shared<CancelMap>());
    state.manage(std::make_shared<DataSizeCache>());
    auto registry = std::make_shared<ServerRegistry>();
    auto allocator = std::make_shared<PortAllocator>();
    // Servers this launcher started before a restart are still its own.
    adopt_launched_servers(registry, allocator, admin_tokens_dir(root), discovery_dir().value_or(fs::path()),
                           discovery->records.get());
    state.manage(registry);
    state.manage(allocator);
    state.manage(std::move(discovery));
    auto slot = std::make_shared<LauncherLockSlot>();
    slot->file = std::move(*lock);
    state.manage(std::move(slot));
    state.manage(std::move(log_guard));
    return {};
}

}  // namespace qh
