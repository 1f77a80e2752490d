#include "servers/port_allocator.hpp"

#include <fmt/format.h>

namespace qh {
namespace {

std::string out_of_range(std::uint32_t port) {
    return fmt::format("port {} is outside the valid range (1024..65535)", port);
}

}  // namespace

Result<std::pair<std::uint16_t, std::uint16_t>> allocate_ports(PortAllocator& allocator,
                                                                std::optional<std::uint16_t> game_port,
                                                                std::optional<std::uint16_t> query_port) {
    auto guard = lock_or_recover(allocator.mutex);
    std::uint16_t game = 0;
    if (game_port) {
        if (*game_port < 1024) return fail(LauncherError::other(out_of_range(*game_port)));
        if (allocator.in_use.contains(*game_port)) {
            return fail(LauncherError::other(fmt::format("game port {} is already in use by a running server", *game_port)));
        }
        game = *game_port;
    } else {
        // Wider arithmetic: a block end past 65535 counts as past the pool, never wraps.
        std::uint32_t candidate = allocator.pool_start;
        for (;;) {
            if (candidate + allocator.block_size - 1 > allocator.pool_end) {
                return fail(LauncherError::other("server port pool exhausted"));
            }
            if (!allocator.in_use.contains(static_cast<std::uint16_t>(candidate))) break;
            candidate += allocator.block_size;
            if (candidate > 65535) return fail(LauncherError::other("server port pool exhausted"));
        }
        game = static_cast<std::uint16_t>(candidate);
    }
    const std::uint16_t query = query_port ? *query_port : (game == 65535 ? game : static_cast<std::uint16_t>(game + 1));
    if (query < 1024) return fail(LauncherError::other(out_of_range(query)));
    if (query == game) return fail(LauncherError::other("query port must differ from game port"));
    allocator.in_use.insert(game);
    return std::pair{game, query};
}

void release_game_port(PortAllocator& allocator, std::uint16_t game_port) {
    auto guard = lock_or_recover(allocator.mutex);
    allocator.in_use.erase(game_port);
}

}  // namespace qh
