// The state object `allocator`: game ports of the servers this launcher started, and the
// automatic pool 42069..42199 in blocks of 4 (game port first, query port second).
#pragma once

#include <cstdint>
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

// (game port, query port); a null request asks for an automatic choice. A failure (kind
// "other") leaves the allocator unchanged.
Result<std::pair<std::uint16_t, std::uint16_t>> allocate_ports(PortAllocator& allocator,
                                                                std::optional<std::uint16_t> game_port,
                                                                std::optional<std::uint16_t> query_port);

// A port that is not recorded is ignored.
void release_game_port(PortAllocator& allocator, std::uint16_t game_port);

}  // namespace qh
