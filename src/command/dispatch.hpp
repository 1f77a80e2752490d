// The single door for the page's named commands.
#pragma once

#include <span>
#include <string_view>

#include "command/app.hpp"

namespace qh {

using CommandHandler = void (*)(InvokeCall call);

struct CommandEntry {
    std::string_view name;
    CommandHandler handler;
};

// The commands in registration order.
std::span<const CommandEntry> command_table();

// True when `call.command` names a command; its wrapper then runs as a new task and answers
// the call. False: the host rejects the call with "Command {} not found".
bool handle_invoke(InvokeCall call);

}  // namespace qh
