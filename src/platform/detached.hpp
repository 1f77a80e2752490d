// Programs the launcher starts and lets go of (uninstaller, update installer, relaunch script).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qh::platform {

// Starts the program in a session of its own, standard streams on /dev/null, without waiting
// for it: it runs on after the launcher has exited (the exit waiter only reaps it).
std::error_code spawn_detached(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace qh::platform
