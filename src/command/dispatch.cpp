/*
 * Routes a call to its handler: the first table row whose name equals call.command supplies the
 * function, which then runs in a spawned task while handle_invoke returns at once.
 */
#include "command/dispatch.hpp"

#include <algorithm>

#include "rt/runtime.hpp"

namespace qh {

bool handle_invoke(InvokeCall call) {
    const auto table = command_table();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const CommandEntry& e) { return e.name == call.command; });
    if (it == table.end()) return false;
    // The task owns both the handler pointer and the call, because this function's locals are gone
    // when it runs. The closure is mutable so that the call can be moved on into the handler.
    rt::spawn([handler = it->handler, call = std::move(call)]() mutable { handler(std::move(call)); });
    return true;
}

}  // namespace qh
