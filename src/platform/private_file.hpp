// Files that hold secrets (admin tokens): a folder only the user can enter and files only the
// user can read, never written through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qh::platform {

// Why a folder could not be made private: the errno value, and a message that names the
// folder and the step.
struct PrivateDirFailure {
    int error = 0;
    std::string message;
};

// Creates the folder (not its parents) when missing and makes it 0700. A link or a
// non-folder in its place (ENOTDIR) and a folder of another user (EPERM) are refused.
std::expected<void, PrivateDirFailure> claim_private_dir(const std::filesystem::path& dir);

// claim_private_dir after creating the missing parents; failures are Io.
Status ensure_private_dir(const std::filesystem::path& dir);

// The real user id of this process.
unsigned current_user_id();

// Creates or replaces the file with exactly `content`, mode 0600, refusing to follow a link.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qh::platform
