// File metadata, hard links and placing files under a folder, on Linux. Every failure is an
// errno value, so that callers decide what it means.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qh::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileStat {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
};

// Metadata of a path; `follow_links` false describes a link itself.
std::expected<FileStat, int> file_stat(const std::filesystem::path& path, bool follow_links);

// The link count read from one open of the file. Opened without blocking and refused (EINVAL)
// unless it is a regular file, so that a FIFO or device can never hang the caller.
std::expected<std::uint64_t, int> regular_file_link_count(const std::filesystem::path& path);

// Removes a file or a link (never a folder, never what a link points to).
int remove_file(const std::filesystem::path& path);

// Owner read, write and execute plus read for the others, the mode of installed files: the
// client must be runnable and no recorded mode is applied.
int make_installed_mode(const std::filesystem::path& path);

// An open folder whose entries are named relative to it, never through a link.
class Folder {
public:
    // `base` (created with its missing ancestors; it is the caller's own) and then each of
    // `components` below it, created as needed and opened without following links: a link
    // or a file standing for one of them fails with ELOOP or ENOTDIR.
    static std::expected<Folder, int> open_within(const std::filesystem::path& base,
                                                  std::span<const std::string> components);

    Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // Metadata of the entry itself (a link is described, not followed).
    std::expected<FileStat, int> entry(const std::string& name) const;
    // Removes a file or link entry; a folder fails (EISDIR).
    int remove_entry(const std::string& name) const;
    // Removes a folder entry with all its content, never descending through a link.
    int remove_tree(const std::string& name) const;
    // A new entry that is another name of `source`.
    int link_from(const std::filesystem::path& source, const std::string& name) const;
    // A new regular file with the bytes of `source`, created exclusively and never through a
    // link; a partly written copy is removed.
    int copy_from(const std::filesystem::path& source, const std::string& name) const;

private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace qh::platform
