// The data-root layout: every path under the root is composed here and nowhere else.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qh {

namespace fs = std::filesystem;

// The state object `paths`: the absolute data root. Never changes after setup.
struct AppPaths {
    fs::path root;
};

fs::path settings_path(const fs::path& root);
fs::path cached_manifest_path(const fs::path& root);
fs::path manifest_etag_path(const fs::path& root);
fs::path downloads_dir(const fs::path& root);
fs::path staging_dir(const fs::path& root);
fs::path versions_dir(const fs::path& root);
fs::path store_dir(const fs::path& root);
fs::path logs_dir(const fs::path& root);
fs::path version_dir(const fs::path& root, std::string_view version);
fs::path install_record_path(const fs::path& root, std::string_view version);
// True when a relative path names what the launcher keeps for itself in a version folder: the
// install record `.install.json`, or a temporary sibling write_atomic makes beside it. Letters
// compare without case, as a case-folding file system would take them.
bool names_install_record(std::string_view relative_path);
fs::path staging_path(const fs::path& root, std::string_view name);
fs::path store_object_path(const fs::path& root, std::string_view sha256);
fs::path store_part_path(const fs::path& root, std::string_view sha256);
fs::path locks_dir(const fs::path& root);
fs::path store_lock_path(const fs::path& root);
fs::path install_lock_path(const fs::path& root, std::string_view version);
// The lock that excludes other fetches of the object `sha256`: one of kStoreLockStripes files
// runtime/locks/store-hash/<xx>.lock, chosen by the digest's first byte, so that the folder
// stays at a fixed size however many objects the store has held. Objects that share a stripe
// wait for each other, which costs nothing while one holder fetches one object at a time.
inline constexpr unsigned kStoreLockStripes = 256;
fs::path store_hash_lock_path(const fs::path& root, std::string_view sha256);
// Its folder and its name in it.
fs::path store_hash_locks_dir(const fs::path& root);
std::string store_hash_lock_name(std::string_view sha256);
// The stripe of `sha256` (below kStoreLockStripes): the digest's first byte, which names its
// shard folder too.
unsigned store_lock_stripe(std::string_view sha256);
fs::path running_dir(const fs::path& root);
fs::path admin_tokens_dir(const fs::path& root);
// The one Wine prefix in which every version's Windows programs run.
fs::path wine_prefix_dir(const fs::path& root);
fs::path join_owned(fs::path path, std::string text);
// The entries the launcher keeps directly under the data root (the web view's folder included).
inline constexpr std::array<std::string_view, 10> kDataRootEntries = {
    "config", "cache", "downloads", "staging", "versions", "store", "logs", "runtime", "webview", "wine",
};

// A version being deleted is first renamed to a hidden name in versions/ with this prefix:
// it is out of the Library at once, whatever its removal then meets, and the start-up sweep
// removes what is left of it.
inline constexpr std::string_view kDeletingVersionPrefix = ".delete-";
bool is_deleting_version_entry(std::string_view name);

// One file-name component from a version or digest.
std::string sanitize_component(std::string_view text);

// Success, or the message saying what is wrong with a relative path from a manifest,
// install record or archive.
std::expected<void, std::string> validate_relative_path(std::string_view path);
// validate_relative_path, and the path must end in a file name: "", ".", "./", "bin/" and
// "bin/." name a folder, never an executable.
std::expected<void, std::string> validate_file_path(std::string_view path);
// The components of a path that passed validate_relative_path ("/" and "\" separate,
// "." skipped). Join them one by one; never hand the raw text to the file system.
std::vector<std::string> relative_path_components(std::string_view path);
// True when `path` is already its components joined by single "/": nothing to skip or rewrite.
bool plain_relative_path(std::string_view path);
// The components of `path` joined by single "/" (its plain form; "" when it has none).
std::string plain_relative_form(std::string_view path);
// base joined with the components of a validated relative path.
fs::path join_relative(const fs::path& base, std::string_view relative);

// Whole-file write through a temporary sibling and a rename, with `mode`. Content over `cap`,
// the limit that the file's reader keeps to (base/file_caps.hpp), is refused with Io before
// anything on disk changes.
Status write_atomic(const fs::path& target, std::string_view content, std::size_t cap, unsigned mode = 0644);
// The first half of write_atomic: the content synced to disk in a new temporary file beside
// `target`, whose path is returned; renaming it over `target` publishes it.
Result<fs::path> write_synced_temp(const fs::path& target, std::string_view content, std::size_t cap,
                                   unsigned mode = 0644);
// The refusal of `size` bytes for `target`, whose limit is `cap`.
LauncherError over_file_cap(const fs::path& target, std::size_t size, std::size_t cap);

// A path as display text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const fs::path& path);

}  // namespace qh
