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
#include "data/server_settings.hpp"

namespace qh {

// Both ports of every server this launcher started are held from the start's check until the
// server has ended, so that two starts at the same moment cannot both take one port.
struct PortAllocator {
    RecoverableMutex mutex;
    std::set<std::uint16_t> in_use;        // game ports
    std::set<std::uint16_t> query_in_use;  // their query ports
    std::uint16_t pool_start = 42069;
    std::uint16_t pool_end = 42199;
    std::uint16_t block_size = 4;
};

enum class PortRole : std::uint8_t { Game, Query };

// What a start knows beyond the allocator's own record: the ports of every listed server
// (started by this run or discovered) and whether the system would let a server bind a port.
struct PortChecks {
    std::set<std::uint16_t> listed;  // game and query ports alike
    // Adds the ports of the servers listed at this moment; called under the allocator's lock,
    // so that the list and the check are one step.
    std::function<void(std::set<std::uint16_t>&)> list_servers;
    // False when another program holds the port on the role's bind address; empty: not asked.
    std::function<bool(std::uint16_t port, PortRole role)> bindable;
};

// The two ports of a start; a null request asks for an automatic choice, which skips every
// block whose ports are taken. A failure leaves the allocator unchanged: "port_unavailable"
// for a port that is taken or a pool with no free block, "invalid_profile" for ports that no
// server could have.
Result<ServerPorts> allocate_ports(PortAllocator& allocator, std::optional<std::uint16_t> game_port,
                                   std::optional<std::uint16_t> query_port, const PortChecks& checks = {});

// A port that is not recorded is ignored.
void release_game_port(PortAllocator& allocator, std::uint16_t game_port);
// Both ports of a server, once it has ended or its start failed.
void release_ports(PortAllocator& allocator, std::uint16_t game_port, std::uint16_t query_port);
// Holds the ports of a server that runs already (one an earlier run started).
void hold_ports(PortAllocator& allocator, std::uint16_t game_port, std::uint16_t query_port);

}  // namespace qh
