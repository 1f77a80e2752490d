// File system operations on paths for the layers above, as the C++ library does them and
// with its error codes: listing a folder, making folders, removing an entry, times and the
// canonical form of a path. None of them throws.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qh::platform {

// The entries of a folder as paths below it, in listing order; a link at `folder` is
// followed, links among the entries are listed, not followed. None when the folder cannot
// be opened; a listing cut off by an error keeps what came before it.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);

// Creates the folder and its missing ancestors; an existing folder is no error.
std::error_code make_folders(const std::filesystem::path& path);

// Removes a file, a link (never what it points to) or an empty folder: 0 when it went or was
// not there, else the errno value.
int remove_path(const std::filesystem::path& path);

// Whether anything stands at the path, a link counted itself; the error when that cannot be
// told (a folder on the way that cannot be searched, a name too long).
std::expected<bool, std::error_code> exists_nofollow(const std::filesystem::path& path);

// The last data change of the file a path names, links followed.
std::expected<std::filesystem::file_time_type, std::error_code> modified_time(const std::filesystem::path& path);

// Sets the permission bits, links followed: 0, or the errno value.
int set_mode(const std::filesystem::path& path, std::filesystem::perms mode);

// The folder for temporary files: $TMPDIR and its kin, else /tmp; an error when that is no folder.
std::expected<std::filesystem::path, std::error_code> temp_folder();

// The absolute path with every link resolved; an error when some part of it is missing.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);
// The same for the longest part that exists, the rest appended as it stands.
std::expected<std::filesystem::path, std::error_code> weakly_canonical_path(const std::filesystem::path& path);

}  // namespace qh::platform
