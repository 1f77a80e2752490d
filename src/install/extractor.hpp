// Unpacking a verified archive (zip or 7z) into a fresh staging folder. Only folders and
// regular files are ever created, and only inside the destination.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace qh {

// Tells zip from 7z by the first six bytes, unpacks, then requires the client executable.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       std::string_view client_exe);
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);
Status extract_7z(const std::filesystem::path& archive, const std::filesystem::path& dest);
// Every path below `dir` must lie under `root` and pass the relative path rule.
Status validate_extracted_tree(const std::filesystem::path& root, const std::filesystem::path& dir);
// root joined with `relative` when something exists there; MissingClientExe otherwise.
Result<std::filesystem::path> require_client_exe(const std::filesystem::path& root, std::string_view relative);

}  // namespace qh
