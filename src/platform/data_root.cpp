/*
 * Works out the launcher's per-user folder from the environment alone; nothing is looked up or
 * created on disk, and an error from the first step passes through the second unchanged.
 */
#include "platform/data_root.hpp"

#include <cstdlib>

namespace qh::platform {

std::expected<std::filesystem::path, std::string> resolve_data_home() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A variable set to an empty string counts as unset.
    if (xdg && *xdg) {
        base = xdg;
        // A relative folder would move with the working folder: refused rather than guessed.
        if (!base.is_absolute()) return std::unexpected("XDG_DATA_HOME is not an absolute path: " + base.string());
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
        base = home;
        if (!base.is_absolute()) return std::unexpected("HOME is not an absolute path: " + base.string());
        // HOME=/home/u gives /home/u/.local/share here.
        base = base / ".local" / "share";
    }
    return base;
}

std::expected<std::filesystem::path, std::string> resolve_data_root() {
    auto home = resolve_data_home();
    if (!home) return home;
    return *home / kAppIdentifier;
}

}  // namespace qh::platform
