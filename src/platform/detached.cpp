/*
 * Starts a program in a new session and drops the handle at once, so the caller learns whether the
 * start worked, not how the program ended.
 */
#include "platform/detached.hpp"

#include "platform/process.hpp"

namespace qh::platform {

std::error_code spawn_detached(const std::filesystem::path& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.group = ProcessGroup::NewSession;
    auto child = spawn_process(options);
    if (!child) return child.error();
    ChildProcess detached = std::move(*child);  // dropped: handed to the exit waiter
    return {};
}

}  // namespace qh::platform
