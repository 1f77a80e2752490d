/*
 * Starts dedicated servers, takes over those of an earlier run and cleans up when they end.
 * spawn_dedicated_server writes the token file, starts the process, stores a record for later
 * runs, registers the server and then watches the child. adopt_launched_servers registers the
 * survivors and watches them by pid and identity. Both paths end in forget_server, which drops the
 * registry entry, the ports and the files. The registry's mutex guards the running servers and the
 * list of recent exits, and lookups return copies.
 */
#include "servers/server_registry.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/file_caps.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "data/launched_servers.hpp"
#include "base/time.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/windows_program.hpp"

namespace qh {
namespace {

// What the end of a server needs, held by value in the callback that waits for it. The shared
// pointers keep the registry and the allocator alive until that callback is gone, however long the
// server runs.
struct ExitContext {
    std::shared_ptr<ServerRegistry> registry;
    std::shared_ptr<PortAllocator> allocator;
    std::string server_id;
    std::string profile;
    std::filesystem::path token_file;
    std::filesystem::path discovery_file;
    ServerPorts ports;
    // Set when the context is built, right after a spawn. It is a steady clock, so a changed wall
    // clock does not distort the run time. Adopted servers leave it unused, as it would count from
    // the adoption.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

std::string exit_text(const platform::ExitStatus& s) {
    return s.signalled ? fmt::format("signal {}", s.code) : fmt::format("exit code {}", s.code);
}

// What follows the end of a server, however it was seen.
void forget_server(const ExitContext& ctx) {
    {
        // The registry lock ends before release_ports takes the allocator's, so this path does not
        // hold both at once and cannot add a lock order.
        auto guard = lock_or_recover(ctx.registry->mutex);
        ctx.registry->servers.erase(ctx.server_id);
    }
    release_ports(*ctx.allocator, ctx.ports.game, ctx.ports.query);
    // The server's stored record lies in the same folder as its token file, so the folder is taken
    // from the token's path.
    forget_launched_server(ctx.token_file.parent_path(), ctx.server_id, ctx.token_file);
    // A server that was killed could not remove its own announcement; left behind, it
    // would come back as a row of a dead server.
    if (!ctx.discovery_file.empty()) (void)platform::remove_path(ctx.discovery_file);
}

// Takes over the child and the context; the callback owns the context from here on.
void watch_dedicated_server_exit(platform::ChildProcess child, ExitContext ctx) {
    platform::watch_child_exit(std::move(child), [ctx = std::move(ctx)](
                                                     std::expected<platform::ExitStatus, std::error_code> result) {
        if (result) {
            QH_INFO(kServerRegistryTarget, "dedicated server exited", log::str("server_id", ctx.server_id),
                    log::str("profile", ctx.profile),
                    log::display("status", std::string_view(platform::format_exit_status(*result))));
            const auto now = std::chrono::steady_clock::now();
            // Recorded before forget_server removes the row, so that whoever sees the row gone can
            // already find how it ended. A start at 10.0 s and an end at 12.5 s give 2500 ms.
            record_server_exit(*ctx.registry,
                               {ctx.server_id, exit_text(*result),
                                static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.started).count()),
                                now});
        } else {
            QH_WARN(kServerRegistryTarget, fmt::format("child wait error: {}", LauncherError::io(result.error()).text()),
                    log::str("server_id", ctx.server_id));
        }
        // Runs after a failed wait too, though no exit is recorded then; without it the row and
        // the ports would stay until the launcher ends.
        forget_server(ctx);
    }, &rt::spawn);
}

// An empty folder gives an empty path, which forget_server skips. Joining it would give
// "<id>.json" in the working folder and remove a file there.
std::filesystem::path discovery_file_of(const std::filesystem::path& dir, const std::string& server_id) {
    return dir.empty() ? std::filesystem::path() : dir / (server_id + ".json");
}

}  // namespace

// Each option and its value are separate elements, so spaces in a name need no quoting. The token
// is passed as a file path because other users can often read a process's arguments.
std::vector<std::string> dedicated_server_arguments(const ServerSpawnRequest& r, std::string_view server_id) {
    const ServerSettings& s = r.profile.settings;
    std::vector<std::string> a = {
        "--server",
        "--bind", s.bind,
        "--port", std::to_string(r.ports.game),
        "--server-name", s.name,
        "--max-players", std::to_string(r.profile.max_players),
        "--server-id", std::string(server_id),
        "--query-bind", s.query_bind,
        "--query-port", std::to_string(r.ports.query),
        "--admin-token-file", r.admin_token_file.string(),
        "--discovery-dir", r.discovery_dir.string(),
    };
    // An empty description leaves the option out instead of passing an empty value.
    if (!r.profile.server_description.empty()) {
        a.emplace_back("--server-description");
        a.push_back(r.profile.server_description);
    }
    // One of each pair is passed explicitly, so the profile's choice does not depend on the
    // server's defaults.
    a.emplace_back(s.a2s_enabled ? "--a2s" : "--no-a2s");
    a.emplace_back(s.public_player_names ? "--public-player-names" : "--no-public-player-names");
    if (r.no_steam) a.emplace_back("--no-steam");
    return a;
}

// The caller must already hold request.ports in the allocator: they are not taken here, but the
// server's end releases them. A failed start returns with the ports still held, so the caller has
// to release them.
Result<RunningServer> spawn_dedicated_server(const std::shared_ptr<ServerRegistry>& registry, ServerSpawnRequest request,
                                             const std::shared_ptr<PortAllocator>& allocator) {
    // Chosen before the spawn, because the server gets the id as an argument and its announcement
    // is looked for under that name.
    const std::string server_id = platform::random_uuid_v4();
    // Checked before anything is written, so this failure has nothing to take back.
    if (request.admin_token.size() > kAdminTokenFileCap)
        return fail(LauncherError::other(fmt::format("admin token of {} bytes is over its limit of {} bytes",
                                                     request.admin_token.size(), kAdminTokenFileCap)));
    // The folder is made private before the token goes into it, and the token is on disk before
    // the spawn, since the server is given its path.
    QH_TRY(platform::ensure_private_dir(request.admin_token_file.parent_path()));
    QH_TRY(platform::write_private_file(request.admin_token_file, request.admin_token));
    // From here on every failure takes the token back: nothing would ever delete it.
    auto drop_token = [&](LauncherError e) -> Result<RunningServer> {
        (void)platform::remove_path(request.admin_token_file);
        return fail(std::move(e));
    };

    // Refuses a bare name such as "server", which has no folder, and a path such as "/", which is
    // its own parent. The folder becomes the working folder of the server.
    const std::filesystem::path folder = request.exe.parent_path();
    if (folder.empty() || !request.exe.has_filename() || folder == request.exe) {
        return drop_token(LauncherError::other("server exe has no parent dir"));
    }
    platform::SpawnOptions options;
    options.program = request.exe;
    options.args = dedicated_server_arguments(request, server_id);
    options.working_dir = folder;
    // The server reads nothing from the launcher's input but shares its output streams. In a
    // session of its own it does not get the Ctrl+C typed in the launcher's terminal.
    options.stdin_mode = platform::StdStream::Null;
    options.stdout_mode = platform::StdStream::Inherit;
    options.stderr_mode = platform::StdStream::Inherit;
    options.group = platform::ProcessGroup::NewSession;
    auto child = platform::spawn_program(options, request.wine_prefix);
    if (!child) {
        return drop_token(LauncherError::other(
            fmt::format("spawn {}: {}", request.exe.string(), platform::spawn_error_text(child.error()))));
    }
    // The cast further down would turn -1 into a very large pid, so such values stop here.
    if (child->pid() <= 0) return drop_token(LauncherError::other("child has no PID"));

    RunningServer server;
    server.server_id = server_id;
    server.settings = request.profile.settings;
    server.ports = request.ports;
    server.admin_token_file = request.admin_token_file;
    server.started_at = UtcDateTime::now();
    server.pid = static_cast<std::uint32_t>(child->pid());
    // Our unreaped child: the pid still names it. The record beside the token lets a later run
    // of the launcher know the server again; without it the server would only be external.
    if (auto identity = platform::process_identity(server.pid)) {
        // If the identity cannot be had, the server is still registered and watched, but no record
        // is written and a later run cannot adopt it.
        server.identity = platform::ProcessIdentity{identity->start_ticks, identity->boot_id};
        const LaunchedServerRecord record{server.server_id, server.settings,
                                          request.admin_token_file.filename().string(),
                                          format_rfc3339(server.started_at), server.pid, server.ports,
                                          identity->start_ticks, identity->boot_id};
        // A failed write is only logged: the server runs already, and this run can manage it
        // without the record.
        if (auto written = write_launched_server(request.admin_token_file.parent_path(), record); !written) {
            QH_WARN(kServerRegistryTarget, "server record not written: " + written.error().display(),
                    log::str("server_id", server_id));
        }
    }
    {
        // Registered before the watch starts. In the reverse order a server that ends at once
        // would be forgotten first and then added as a row that nothing removes.
        auto guard = lock_or_recover(registry->mutex);
        registry->servers.insert_or_assign(server_id, server);
    }
    QH_INFO(kServerRegistryTarget, "spawned dedicated server", log::str("server_id", server_id),
            log::num("pid", server.pid), log::num("game_port", server.ports.game),
            log::num("query_port", server.ports.query));

    ExitContext ctx{registry, allocator, server_id, server.settings.profile, request.admin_token_file,
                    discovery_file_of(request.discovery_dir, server_id), server.ports};
    // The child is moved away here, so its pid had to be read earlier.
    watch_dedicated_server_exit(std::move(*child), std::move(ctx));
    // This is a copy from the time of the start; the server may have ended by the time the caller
    // reads it.
    return server;
}

// Called with the folder of token files and records. The sweep yields the servers to take over and
// calls `ended` for the others it reports, whose announcements are then removed from disk and, if
// `announcements` is given, from the map.
void adopt_launched_servers(const std::shared_ptr<ServerRegistry>& registry,
                            const std::shared_ptr<PortAllocator>& allocator, const std::filesystem::path& tokens_dir,
                            const std::filesystem::path& discovery_dir, DiscoveryRecords* announcements) {
    const auto ended = [&](const LaunchedServerRecord& record) {
        forget_announcement(discovery_dir, record.server_id, announcements);
    };
    for (const auto& record : sweep_launched_servers(tokens_dir, ended)) {
        auto started = parse_rfc3339(record.started_at);
        const auto token = launched_server_token_path(tokens_dir, record);
        // A record with an unreadable start time or no usable token path is passed over before
        // anything is registered or held.
        if (!started || !token) continue;
        RunningServer server;
        server.server_id = record.server_id;
        server.settings = record.settings;
        server.ports = record.ports;
        server.admin_token_file = *token;
        server.started_at = *started;
        server.pid = record.pid;
        server.identity = record.identity();
        // Recorded before the watch starts, so that an end seen at once finds it to remove.
        {
            auto guard = lock_or_recover(registry->mutex);
            registry->servers.insert_or_assign(server.server_id, server);
        }
        // Held before the watch as well: forget_server releases these ports, and a hold made after
        // it would have no one left to release it.
        hold_ports(*allocator, server.ports.game, server.ports.query);
        ExitContext ctx{registry, allocator, server.server_id, server.settings.profile, *token,
                        discovery_file_of(discovery_dir, server.server_id), server.ports};
        // The exit status of a process can be collected only by its parent, and this one was
        // started by an earlier run. So the status is logged as "unknown", and no entry goes to
        // the recent exits.
        auto on_end = [ctx] {
            QH_INFO(kServerRegistryTarget, "dedicated server exited", log::str("server_id", ctx.server_id),
                    log::str("profile", ctx.profile), log::display("status", std::string_view("unknown")));
            forget_server(ctx);
        };
        // The identity goes along with the pid, because the pid alone could by now belong to
        // another process.
        if (const auto ec = platform::watch_process_end(record.pid, record.identity(), on_end, &rt::spawn)) {
            // No end callback is counted on after this error, so the cleanup is done here
            // directly.
            if (ec.value() == ESRCH) {
                forget_server(ctx);  // gone between the sweep and the watch
            } else {
                // Running, but its end could not be seen: left external, its files kept.
                {
                    // Undoes just the two steps above. forget_server would also delete the token,
                    // the record and the announcement of a server that still runs.
                    auto guard = lock_or_recover(registry->mutex);
                    registry->servers.erase(server.server_id);
                }
                release_ports(*allocator, server.ports.game, server.ports.query);
                QH_WARN(kServerRegistryTarget, "server of an earlier run not watched: " + LauncherError::io(ec).text(),
                        log::str("server_id", server.server_id));
            }
            continue;
        }
        QH_INFO(kServerRegistryTarget, "dedicated server of an earlier run adopted", log::str("server_id", server.server_id),
                log::num("pid", server.pid));
    }
}

// Keeps the list short in two ways: entries older than kServerExitKept, measured from the new
// exit, go first, then the front is cut to the newest kServerExitsKept. New entries are added at
// the back, so the front holds those recorded earliest.
void record_server_exit(ServerRegistry& registry, ServerExit exit) {
    auto guard = lock_or_recover(registry.mutex);
    auto& exits = registry.exits;
    const auto now = exit.seen;
    std::erase_if(exits, [&](const ServerExit& e) { return now - e.seen > kServerExitKept; });
    exits.push_back(std::move(exit));
    if (exits.size() > kServerExitsKept) exits.erase(exits.begin(), exits.end() - kServerExitsKept);
}

std::optional<ServerExit> recent_server_exit(ServerRegistry& registry, std::string_view server_id) {
    auto guard = lock_or_recover(registry.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Goes from the newest to the oldest, so the latest exit of an id wins. The age is tested
    // again here because old entries are cleared only when another exit is recorded.
    for (auto it = registry.exits.rbegin(); it != registry.exits.rend(); ++it) {
        if (it->server_id == server_id && now - it->seen <= kServerExitKept) return *it;
    }
    return std::nullopt;
}

// Returns a copy, so the caller can use it without the lock; the server may end in the meantime,
// and the copy does not show that.
std::optional<RunningServer> get_running_server(ServerRegistry& registry, std::string_view server_id) {
    auto guard = lock_or_recover(registry.mutex);
    const auto it = registry.servers.find(std::string(server_id));
    if (it == registry.servers.end()) return std::nullopt;
    return it->second;
}

// Copies all entries under one lock, so the list shows a single moment. Slow work, such as
// requests to the servers, can then run without blocking starts and exits.
std::vector<RunningServer> snapshot_running_servers(ServerRegistry& registry) {
    auto guard = lock_or_recover(registry.mutex);
    std::vector<RunningServer> out;
    out.reserve(registry.servers.size());
    for (const auto& [_, s] : registry.servers) out.push_back(s);
    return out;
}

}  // namespace qh
