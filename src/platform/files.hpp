// Files the launcher creates for others to read (diagnostics bundle) or starts (installer),
// the private folder they go into, the launcher's own path, and deleting a tree safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qh::platform {

// A new file opened for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, close-on-exec, so that
// nothing planted at the path beforehand (a file, a link) is written through.
class NewFile {
public:
    static std::expected<NewFile, std::error_code> create(const std::filesystem::path& path, unsigned mode = 0600);
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    std::error_code write_all(std::string_view bytes);
    std::expected<std::uint64_t, std::error_code> seek(std::int64_t offset, int whence);
    std::error_code close();

private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A regular file opened for reading, non-blocking so that a FIFO cannot hang the caller and
// refused when the path is anything but a regular file.
class SourceFile {
public:
    static std::expected<SourceFile, std::error_code> open(const std::filesystem::path& path);
    SourceFile() = default;
    ~SourceFile();
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&& other) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Bytes read (0 at the end); interrupted reads are retried.
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t size);

private:
    explicit SourceFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether the path names a regular file, without following a final link.
bool is_regular_file_nofollow(const std::filesystem::path& path);

// A new folder of ours, mode 0700, with a unique name made from `prefix`: under
// $XDG_RUNTIME_DIR when that is an absolute folder, else under the temporary folder.
std::expected<std::filesystem::path, std::error_code> make_private_dir(std::string_view prefix);

// The path of the running executable.
std::expected<std::filesystem::path, std::error_code> current_exe();

// Deletes the tree at `path` without following any link inside it (a link is removed, never
// entered) and goes on past failures; returns the first failure, or success.
std::error_code remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace qh::platform
