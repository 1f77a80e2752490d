// The start-up judgement of pid files that an earlier run left in runtime/running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/process.hpp"

namespace qh {

using ProcessProbe = std::function<platform::Liveness(std::uint64_t pid)>;

// Deletes the pid files that are unreadable, hold no pid, or name a process that is not
// known to run (a failed probe counts as not running); live ones stay. Nothing is
// registered in RunningGames and nothing here fails.
void sweep_pid_files(const std::filesystem::path& root, const ProcessProbe& probe = platform::probe_process);

}  // namespace qh
