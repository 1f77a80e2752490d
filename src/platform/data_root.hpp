// The per-user data folder of the launcher: $XDG_DATA_HOME, else $HOME/.local/share, then the
// application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qh::platform {

inline constexpr const char* kAppIdentifier = "com.quillhaven.launcher";

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share; read afresh on every
// call. A message when neither gives an absolute path.
std::expected<std::filesystem::path, std::string> resolve_data_home();

// The absolute data root, or a message saying why it cannot be had (HOME unset, a relative
// path in the environment).
std::expected<std::filesystem::path, std::string> resolve_data_root();

}  // namespace qh::platform
