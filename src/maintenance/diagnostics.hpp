// The diagnostics bundle for problem reports: a zip in the temporary folder with a summary,
// the running games, the settings, the manifest cache, the install records and the logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "command/app.hpp"
#include "games/running_games.hpp"
#include "archive/zip_writer.hpp"

namespace qh {

// "QuillhavenLauncher-diagnostics-20250102T030405Z-<uuid>.zip"
std::string diagnostics_bundle_name(const UtcDateTime& now, std::string_view uuid);
// The summary text, every line ended by a line feed.
std::string diagnostics_summary(const UtcDateTime& now, const std::filesystem::path& root);
// The running games as indented JSON ("[]" when none).
std::string running_processes_json(const std::vector<RunningGame>& games);

Status zip_add_bytes(ZipWriter& zip, std::string_view name, std::string_view bytes);
// Adds the file when the path is a regular file (a link is never followed); otherwise nothing.
Status zip_add_file_if_exists(ZipWriter& zip, const std::filesystem::path& source, std::string_view name);
Status zip_add_install_records(ZipWriter& zip, const std::filesystem::path& root);
Status zip_add_logs(ZipWriter& zip, const std::filesystem::path& logs);

// Writes the bundle into `dir` and returns its path as text. A bundle that could not be
// written whole is removed.
Result<std::string> write_diagnostics_bundle_in(const std::filesystem::path& dir, const std::filesystem::path& root,
                                                RunningGames& running);
// The same, in the system temporary folder.
Result<std::string> write_diagnostics_bundle(const std::filesystem::path& root, RunningGames& running);

}  // namespace qh
