/*
 * Hands out pairs of game and query ports and remembers them until they are released.
 * allocate_ports settles the game port first, derives or checks the query port, asks the system
 * about both and records them, all under the allocator's mutex. hold_ports records a pair without
 * any check, and the release functions take ports back under the same mutex.
 */
#include "servers/port_allocator.hpp"

#include <fmt/format.h>

namespace qh {
namespace {

std::string out_of_range(std::uint32_t port) {
    return fmt::format("port {} is outside the valid range (1024..65535)", port);
}

// Without a check function each port counts as bindable, which leaves the judgement to the
// recorded and listed ports.
bool bindable(const PortChecks& checks, std::uint16_t port, PortRole role) {
    return !checks.bindable || checks.bindable(port, role);
}

}  // namespace

Result<ServerPorts> allocate_ports(PortAllocator& allocator, std::optional<std::uint16_t> game_port,
                                   std::optional<std::uint16_t> query_port, const PortChecks& checks) {
    auto guard = lock_or_recover(allocator.mutex);
    // A copy, because the caller's checks are const and list_servers adds to the set.
    std::set<std::uint16_t> listed = checks.listed;
    if (checks.list_servers) checks.list_servers(listed);
    // Looks in all three sets whatever the port's role, so a new query port cannot meet another
    // server's game port either.
    auto taken_by_server = [&](std::uint16_t port) {
        return allocator.in_use.contains(port) || allocator.query_in_use.contains(port) || listed.contains(port);
    };
    std::uint16_t game = 0;
    if (game_port) {
        // Only the lower bound needs a test, since the type ends at 65535.
        if (*game_port < 1024) return fail(LauncherError::invalid_profile(out_of_range(*game_port)));
        if (taken_by_server(*game_port)) {
            return fail(LauncherError::port_unavailable(fmt::format("game port {} is already in use by a running server", *game_port)));
        }
        game = *game_port;
    } else {
        // A block is skipped when a server or another program holds its game port, or the
        // query port it would get by default. A requested query port is judged below, once.
        auto block_free = [&](std::uint16_t candidate) {
            if (taken_by_server(candidate) || !bindable(checks, candidate, PortRole::Game)) return false;
            if (query_port) return true;
            const auto query = static_cast<std::uint16_t>(candidate + 1);
            return !taken_by_server(query) && bindable(checks, query, PortRole::Query);
        };
        // Wider arithmetic: a block end past 65535 counts as past the pool, never wraps.
        std::uint32_t candidate = allocator.pool_start;
        for (;;) {
            // With the default pool, blocks start at 42069, 42073 and so on. The last one starts
            // at 42193 and ends at 42196; the next would end at 42200, past 42199.
            if (candidate + allocator.block_size - 1 > allocator.pool_end) {
                return fail(LauncherError::port_unavailable("server port pool exhausted"));
            }
            if (block_free(static_cast<std::uint16_t>(candidate))) break;
            candidate += allocator.block_size;
            if (candidate > 65535) return fail(LauncherError::port_unavailable("server port pool exhausted"));
        }
        game = static_cast<std::uint16_t>(candidate);
    }
    // For game port 65535 the sum would wrap to 0. Giving the game port itself instead makes the
    // request fail below with the message that the two must differ.
    const std::uint16_t query = query_port ? *query_port : (game == 65535 ? game : static_cast<std::uint16_t>(game + 1));
    if (query < 1024) return fail(LauncherError::invalid_profile(out_of_range(query)));
    if (query == game) return fail(LauncherError::invalid_profile("query port must differ from game port"));
    if (taken_by_server(query)) {
        return fail(LauncherError::port_unavailable(fmt::format("query port {} is already in use by a running server", query)));
    }
    // Requested ports are put to the system here for the first time; those from the pool are asked
    // about again.
    for (const auto& [port, role] : {std::pair{game, PortRole::Game}, std::pair{query, PortRole::Query}}) {
        if (!bindable(checks, port, role)) {
            return fail(LauncherError::port_unavailable(fmt::format("port {} is in use by another program", port)));
        }
    }
    // Nothing was recorded before this point, so each failure above needs no undo.
    allocator.in_use.insert(game);
    allocator.query_in_use.insert(query);
    return ServerPorts{game, query};
}

// Leaves the server's query port held; release_ports frees both.
void release_game_port(PortAllocator& allocator, std::uint16_t game_port) {
    auto guard = lock_or_recover(allocator.mutex);
    allocator.in_use.erase(game_port);
}

void release_ports(PortAllocator& allocator, std::uint16_t game_port, std::uint16_t query_port) {
    auto guard = lock_or_recover(allocator.mutex);
    allocator.in_use.erase(game_port);
    allocator.query_in_use.erase(query_port);
}

// The sets make a repeated hold harmless, but one release then ends it: there is no count.
void hold_ports(PortAllocator& allocator, std::uint16_t game_port, std::uint16_t query_port) {
    auto guard = lock_or_recover(allocator.mutex);
    allocator.in_use.insert(game_port);
    allocator.query_in_use.insert(query_port);
}

}  // namespace qh
