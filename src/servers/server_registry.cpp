#include "servers/server_registry.hpp"

#include <fmt/format.h>

#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace qh {
namespace {

struct ExitContext {
    std::shared_ptr<ServerRegistry> registry;
    std::shared_ptr<PortAllocator> allocator;
    std::string server_id;
    std::string profile;
    std::filesystem::path token_file;
    std::filesystem::path discovery_file;
    std::uint16_t game_port = 0;
};

void watch_dedicated_server_exit(platform::ChildProcess child, ExitContext ctx) {
    platform::watch_child_exit(std::move(child), [ctx = std::move(ctx)](
                                                     std::expected<platform::ExitStatus, std::error_code> result) {
        if (result) {
            QH_INFO(kServerRegistryTarget, "dedicated server exited", log::str("server_id", ctx.server_id),
                    log::str("profile", ctx.profile),
                    log::display("status", std::string_view(platform::format_exit_status(*result))));
        } else {
            QH_WARN(kServerRegistryTarget, fmt::format("child wait error: {}", LauncherError::io(result.error()).text()),
                    log::str("server_id", ctx.server_id));
        }
        {
            auto guard = lock_or_recover(ctx.registry->mutex);
            ctx.registry->servers.erase(ctx.server_id);
        }
        release_game_port(*ctx.allocator, ctx.game_port);
        std::error_code ignored;
        std::filesystem::remove(ctx.token_file, ignored);
        // A server that was killed could not remove its own announcement; left behind, it
        // would come back as a row of a dead server.
        if (!ctx.discovery_file.empty()) std::filesystem::remove(ctx.discovery_file, ignored);
    }, &rt::spawn);
}

}  // namespace

std::vector<std::string> dedicated_server_arguments(const ServerSpawnRequest& r, std::string_view server_id) {
    std::vector<std::string> a = {
        "--server",
        "--bind", r.bind,
        "--port", std::to_string(r.game_port),
        "--server-name", r.server_name,
        "--max-players", std::to_string(r.max_players),
        "--server-id", std::string(server_id),
        "--query-bind", r.query_bind,
        "--query-port", std::to_string(r.query_port),
        "--admin-token-file", r.admin_token_file.string(),
        "--discovery-dir", r.discovery_dir.string(),
    };
    if (!r.server_description.empty()) {
        a.emplace_back("--server-description");
        a.push_back(r.server_description);
    }
    a.emplace_back(r.a2s_enabled ? "--a2s" : "--no-a2s");
    a.emplace_back(r.public_player_names ? "--public-player-names" : "--no-public-player-names");
    if (r.no_steam) a.emplace_back("--no-steam");
    return a;
}

Result<RunningServer> spawn_dedicated_server(const std::shared_ptr<ServerRegistry>& registry, ServerSpawnRequest request,
                                             const std::shared_ptr<PortAllocator>& allocator) {
    const std::string server_id = platform::random_uuid_v4();
    QH_TRY(platform::ensure_private_dir(request.admin_token_file.parent_path()));
    QH_TRY(platform::write_private_file(request.admin_token_file, request.admin_token));
    // From here on every failure takes the token back: nothing would ever delete it.
    auto drop_token = [&](LauncherError e) -> Result<RunningServer> {
        std::error_code ignored;
        std::filesystem::remove(request.admin_token_file, ignored);
        return fail(std::move(e));
    };

    const std::filesystem::path folder = request.exe.parent_path();
    if (folder.empty() || !request.exe.has_filename() || folder == request.exe) {
        return drop_token(LauncherError::other("server exe has no parent dir"));
    }
    platform::SpawnOptions options;
    options.program = request.exe;
    options.args = dedicated_server_arguments(request, server_id);
    options.working_dir = folder;
    options.stdin_mode = platform::StdStream::Null;
    options.stdout_mode = platform::StdStream::Inherit;
    options.stderr_mode = platform::StdStream::Inherit;
    options.group = platform::ProcessGroup::NewSession;
    auto child = platform::spawn_process(options);
    if (!child) {
        return drop_token(LauncherError::other(
            fmt::format("spawn {}: {}", request.exe.string(), LauncherError::io(child.error()).text())));
    }
    if (child->pid() <= 0) return drop_token(LauncherError::other("child has no PID"));

    RunningServer server;
    server.server_id = server_id;
    server.profile = request.profile;
    server.version = request.version;
    server.name = request.server_name;
    server.bind = request.bind;
    server.query_bind = request.query_bind;
    server.admin_token_file = request.admin_token_file;
    server.started_at = UtcDateTime::now();
    server.pid = static_cast<std::uint32_t>(child->pid());
    server.game_port = request.game_port;
    server.query_port = request.query_port;
    server.a2s_enabled = request.a2s_enabled;
    server.public_player_names = request.public_player_names;
    {
        auto guard = lock_or_recover(registry->mutex);
        registry->servers.insert_or_assign(server_id, server);
    }
    QH_INFO(kServerRegistryTarget, "spawned dedicated server", log::str("server_id", server_id),
            log::num("pid", server.pid), log::num("game_port", server.game_port),
            log::num("query_port", server.query_port));

    ExitContext ctx{registry, allocator, server_id, request.profile, request.admin_token_file,
                    request.discovery_dir.empty() ? std::filesystem::path() : request.discovery_dir / (server_id + ".json"),
                    request.game_port};
    watch_dedicated_server_exit(std::move(*child), std::move(ctx));
    return server;
}

std::optional<RunningServer> get_running_server(ServerRegistry& registry, std::string_view server_id) {
    auto guard = lock_or_recover(registry.mutex);
    const auto it = registry.servers.find(std::string(server_id));
    if (it == registry.servers.end()) return std::nullopt;
    return it->second;
}

std::vector<RunningServer> snapshot_running_servers(ServerRegistry& registry) {
    auto guard = lock_or_recover(registry.mutex);
    std::vector<RunningServer> out;
    out.reserve(registry.servers.size());
    for (const auto& [_, s] : registry.servers) out.push_back(s);
    return out;
}

}  // namespace qh
