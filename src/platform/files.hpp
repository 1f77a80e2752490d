// File metadata, hard links and placing files under a folder; files the launcher creates for
// others to read (diagnostics bundle) or starts (installer), the private folder they go into,
// the launcher's own path, and deleting a tree safely. On Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/file_stat.hpp"

namespace qh::platform {

// Metadata of a path; `follow_links` false describes a link itself.
std::expected<FileStat, int> file_stat(const std::filesystem::path& path, bool follow_links);

// Removes a file or a link (never a folder, never what a link points to).
int remove_file(const std::filesystem::path& path);

// Owner read, write and execute plus read for the others, the mode of installed files: the
// client must be runnable and no recorded mode is applied.
int make_installed_mode(const std::filesystem::path& path);

// Sets the modification time (whole seconds since the Unix epoch) of a file, not of a link's
// target; an errno value on failure.
int set_modified_time(const std::filesystem::path& path, std::int64_t unix_seconds);

// What a recursive delete left in place.
struct TreeRemoval {
    // Folders on another file system (another device or mount), neither entered nor removed.
    std::vector<std::filesystem::path> other_file_systems;
    // The first entry that could not be removed, and the reason.
    std::filesystem::path failed;
    std::error_code error;

    bool complete() const { return other_file_systems.empty() && !error; }
    // What was left, in words, for logs and answers; empty when complete.
    std::string describe() const;
};

// An open folder whose entries are named relative to it, never through a link.
class Folder {
public:
    // An existing folder; with `follow_final_link` false a link at the path fails (ENOTDIR).
    static std::expected<Folder, int> open(const std::filesystem::path& path, bool follow_final_link);
    // `base` (created with its missing ancestors; it is the caller's own) and then each of
    // `components` below it, created as needed and opened without following links: a link
    // or a file standing for one of them fails with ELOOP or ENOTDIR.
    static std::expected<Folder, int> open_within(const std::filesystem::path& base,
                                                  std::span<const std::string> components);

    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;

    const std::filesystem::path& path() const { return path_; }
    // The names of the entries, "." and ".." left out.
    std::expected<std::vector<std::string>, int> names() const;
    // A folder entry, opened without following a link (ELOOP or ENOTDIR for anything else).
    std::expected<Folder, int> child(const std::string& name) const;
    // The same, created first when missing.
    std::expected<Folder, int> make_child(const std::string& name) const;
    // A path that reaches `name` through this open folder, for calls that take a path: a
    // link planted later where this folder was found is not followed. Valid while this lives.
    std::filesystem::path via(const std::string& name) const;

    // Metadata of the entry itself (a link is described, not followed).
    std::expected<FileStat, int> entry(const std::string& name) const;
    // Removes a file or link entry; a folder fails (EISDIR).
    int remove_entry(const std::string& name) const;
    // Renames an entry within this folder.
    int rename_entry(const std::string& from, const std::string& to) const;
    // Whether the folder entry `name` lies on another file system (another device or mount)
    // than this folder; false for anything that is not a folder.
    bool is_other_file_system(const std::string& name) const;
    // Removes the entry with all its content, never through a link (a link is removed itself)
    // and never into a folder on another file system than this folder's; goes on past
    // failures and says what it left.
    TreeRemoval remove_tree(const std::string& name) const;
    // A new entry that is another name of `source`.
    int link_from(const std::filesystem::path& source, const std::string& name) const;
    // The same for the entry `from_name` of the open folder `from` (a link there is linked itself).
    int link_from(const Folder& from, const std::string& from_name, const std::string& name) const;
    // A new regular file with the bytes of `source`, created exclusively and never through a
    // link; a partly written copy is removed.
    int copy_from(const std::filesystem::path& source, const std::string& name) const;
    // The lock file `name` in this folder, opened as open_lock_fd opens one at a path.
    std::expected<Fd, int> open_lock(const std::string& name, unsigned mode = 0644) const;

private:
    Folder(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::filesystem::path path_;  // for messages
};

// A new file opened for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, close-on-exec, so that
// nothing planted at the path beforehand (a file, a link) is written through.
class NewFile {
public:
    static std::expected<NewFile, std::error_code> create(const std::filesystem::path& path, unsigned mode = 0600);
    NewFile() = default;

    bool is_open() const { return fd_.ok(); }
    std::error_code write_all(std::string_view bytes);
    std::expected<std::uint64_t, std::error_code> seek(std::int64_t offset, int whence);
    std::error_code close();

private:
    explicit NewFile(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// A regular file opened for reading, non-blocking so that a FIFO cannot hang the caller and
// refused when the path is anything but a regular file.
class SourceFile {
public:
    static std::expected<SourceFile, std::error_code> open(const std::filesystem::path& path);
    SourceFile() = default;

    // Bytes read (0 at the end); interrupted reads are retried.
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t size);

private:
    explicit SourceFile(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Whether the path names a regular file, without following a final link.
bool is_regular_file_nofollow(const std::filesystem::path& path);

// A new folder of ours, mode 0700, with a unique name made from `prefix`: under
// $XDG_RUNTIME_DIR when that is an absolute folder, else under the temporary folder.
std::expected<std::filesystem::path, std::error_code> make_private_dir(std::string_view prefix);

// The private folders made by make_private_dir(`prefix`) that this user left in the same
// place: only folders (not links) owned by this user, mode 0700, named `prefix` and six more
// characters.
std::vector<std::filesystem::path> earlier_private_dirs(std::string_view prefix);

// The path of the running executable.
std::expected<std::filesystem::path, std::error_code> current_exe();

// Deletes `path` with all its content by Folder::remove_tree, staying on the file system of
// the folder that holds it; a link at `path` is removed itself. A missing path is complete.
TreeRemoval remove_tree(const std::filesystem::path& path);
// Removes an empty folder (never a link): 0, or the errno value.
int remove_empty_folder(const std::filesystem::path& path);

}  // namespace qh::platform
