// Windows programs (every windows-x86_64 build's client and server) start through Wine; native
// programs and scripts start as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace qh::platform {

// Names the Wine runner (a path, or a name looked up on PATH); unset or empty: `wine`, then
// `wine64`, on PATH.
inline constexpr const char* kWineRunnerVariable = "QUILLHAVEN_WINE";

// Whether the file is a Windows program: an "MZ" header whose PE offset (at 0x3c) leads to
// "PE\0\0". The name does not count.
bool is_windows_program(const std::filesystem::path& file);

// The runner as kWineRunnerVariable or PATH give it: an executable regular file. PATH's empty
// entries (the working folder) are not searched.
std::expected<std::filesystem::path, std::error_code> find_wine_runner();

enum class WineErrc {
    NoRunner = 1,         // nothing on PATH, no variable
    VariableUnusable = 2, // the variable names no executable program
};
const std::error_category& wine_category();

// The text of a failed start, after "spawn <program>: ": the system's text with its number,
// or the Windows program's own sentence.
std::string spawn_error_text(const std::error_code& ec);

// spawn_process, except that a Windows program starts as `<runner> <program> <args...>` with
// WINEPREFIX set to `wine_prefix` (made 0700 on first use) and WINEDEBUG quiet unless it is
// set. The program, its working folder and its arguments stay as given; the child's pid is the
// Windows program's own (the Wine loader execs in place). Once such a program has ended and
// nothing but Wine's own helper processes (wineserver, services.exe, ...) remains in the
// prefix, they are given a grace time to leave as Wine ends them, then ended.
std::expected<ChildProcess, std::error_code> spawn_program(SpawnOptions options,
                                                           const std::filesystem::path& wine_prefix);

// What runs in a Wine prefix, as the tidy-up sees it: Windows programs (and their runners)
// beside Wine's own helpers.
struct PrefixProcesses {
    std::size_t programs = 0;
    std::size_t helpers = 0;
};
PrefixProcesses scan_wine_prefix(const std::filesystem::path& wine_prefix);

}  // namespace qh::platform
