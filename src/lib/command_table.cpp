// The page's commands in registration order. Each command group adds its rows here.
#include "lib/dispatch.hpp"

namespace qh {
namespace {

constexpr CommandEntry kCommands[] = {
    {"__placeholder_never_called__", nullptr},
};

}  // namespace

std::span<const CommandEntry> command_table() { return {kCommands, 0}; }

}  // namespace qh
