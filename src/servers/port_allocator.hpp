// The state object `allocator`: game ports of the servers this launcher started, and the
// automatic pool 42069..42199 in blocks of 4 (game port first, query port second).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "base/error.hpp"
#include "data/lock.hpp"

namespace qh {

struct PortAllocator {
    RecoverableMutex mutex;
    std::set<std::uint16_t> in_use;  // game ports only; query ports are never recorded
    std::uint16_t pool_start = 42069;
    std::uint16_t pool_end = 42199;
    std::uint16_t block_size = 4;
};

enum class PortRole : std::uint8_t { Game, Query };

// What a start knows beyond the allocator's own record: the ports of every listed server
// (started by this run or discovered) and whether the system would let a server bind a port.
struct PortChecks {
    std::set<std::uint16_t> listed;  // game and query ports alike
    // False when another program holds the port on the role's bind address; empty: not asked.
    std::function<bool(std::uint16_t port, PortRole role)> bindable;
};

// (game port, query port); a null request asks for an automatic choice, which skips every
// block whose ports are taken. A failure (kind "other") leaves the allocator unchanged.
Result<std::pair<std::uint16_t, std::uint16_t>> allocate_ports(PortAllocator& allocator,
                                                                std::optional<std::uint16_t> game_port,
                                                                std::optional<std::uint16_t> query_port,
                                                                const PortChecks& checks = {});

// A port that is not recorded is ignored.
void release_game_port(PortAllocator& allocator, std::uint16_t game_port);

}  // namespace qh
