// Files that hold secrets (admin tokens): a folder only the user can enter and files only the
// user can read, never written through a link.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace qh::platform {

// Creates the folder and its missing parents; the folder itself ends up 0700. A link or a
// non-folder in its place is refused.
Status ensure_private_dir(const std::filesystem::path& dir);

// Creates or replaces the file with exactly `content`, mode 0600, refusing to follow a link.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qh::platform
