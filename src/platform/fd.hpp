// Open descriptors and the read and write loops over them, for the layers that stream bytes
// (archives, downloads, hashing, logs) and so cannot go through whole-file helpers. Every call
// retries an interrupted system call; failures come back as errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_stat.hpp"

namespace qh::platform {

inline constexpr int kStandardError = 2;

// Owns one descriptor; closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset();
    // Closes now and says how: 0, or the errno value. An interrupted close has still closed
    // the descriptor on Linux, so EINTR counts as success.
    int close();

private:
    int fd_ = -1;
};

using Opened = std::expected<Fd, int>;

// Read-only, close-on-exec.
Opened open_for_read(const std::filesystem::path& path);
// The same without blocking and without becoming a controlling terminal, for paths where a
// FIFO or device may stand. With `follow_final_link` false a link at the path fails (ELOOP).
Opened open_for_read_nonblocking(const std::filesystem::path& path, bool follow_final_link = true);

enum class WriteOpen {
    Append,            // an existing file, written at its end
    AppendOrCreate,    // the same, created when missing
    AppendNoFollow,    // Append, refusing a link at the path
    InPlace,           // an existing file, written where each positioned write says; a link is refused
    Truncate,          // created or emptied
    TruncateNoFollow,  // the same, refusing a link at the path
};
// Write-only, close-on-exec; `mode` applies to a file that is created.
Opened open_for_write(const std::filesystem::path& path, WriteOpen how, unsigned mode);

// A folder, close-on-exec; with `follow_final_link` false a link at the path fails (ENOTDIR).
Opened open_folder(const std::filesystem::path& path, bool follow_final_link);
// An entry of `dir` that must be a folder, never reached through a link.
Opened open_folder_at(int dir, const char* name);
// Creates the folder entry `name` of `dir`: 0, or the errno value (EEXIST when it exists).
int make_folder_at(int dir, const char* name, unsigned mode);
// A regular file entry of `dir`, created or truncated, opened write-only without following a
// link and without blocking (a FIFO planted there cannot hang the writer).
Opened create_file_at(int dir, const char* name, unsigned mode);
// The same without truncating a file that is there, for writers that fill one file in parts.
Opened create_or_open_file_at(int dir, const char* name, unsigned mode);
// ftruncate(2): 0, or the errno value.
int set_file_length(int fd, std::uint64_t length);
// Another close-on-exec descriptor of the same open file.
Opened duplicate(int fd);

// Metadata of an open file.
std::expected<FileStat, int> fd_status(int fd);

// Bytes read (0 at the end).
std::expected<std::size_t, int> read_some(int fd, void* buf, std::size_t size);
// Exactly `size` bytes at `offset`; false on an error (errno set) or a short file (errno 0).
bool read_exact_at(int fd, void* buf, std::size_t size, std::uint64_t offset);
// All of `data`, at most `piece` bytes per system call: 0, or the errno value.
int write_all(int fd, std::string_view data, std::size_t piece = std::numeric_limits<std::size_t>::max());
// The same at `offset`, leaving the file position alone.
int write_all_at(int fd, std::string_view data, std::uint64_t offset, std::size_t piece);

// Tells the kernel the file is read from start to end (more read-ahead); only a hint.
void advise_sequential(int fd);
// Puts the file's content on disk: 0, or the errno value.
int sync(int fd);
// The file's bytes (and its length) on disk, without its other metadata: 0, or the errno value.
int sync_data(int fd);
// Starts writing the range's dirty pages to disk without waiting for them, so that a later
// sync finds little left to wait on; only a hint.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Marks a descriptor opened elsewhere (a library's socket) close-on-exec.
void set_close_on_exec(int fd);
// An eventfd, close-on-exec and non-blocking, for a thread that waits in poll(2) and is woken
// by others: signal_wakeup makes it readable, drain_wakeup reads it empty.
Opened make_wakeup();
void signal_wakeup(int fd);
void drain_wakeup(int fd);
// rename(2): 0, or the errno value.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Calls `on_entry` with every entry below `folder` that is neither a folder nor a link,
// descending into folders without following links; `folder` itself may be a link where
// `follow_final_link` says so. Entries whose metadata cannot be read, and folders that
// cannot be opened, are skipped.
void walk_files_below(const std::filesystem::path& folder, const std::function<void(const FileStat&)>& on_entry,
                      bool follow_final_link = true);

// One level of a folder, read as walk_files_below reads it: its files with their metadata,
// and the names of its folders (never a link).
struct FolderLevel {
    std::vector<FileStat> files;
    std::vector<std::string> folders;
};
FolderLevel read_folder_level(const std::filesystem::path& folder, bool follow_final_link);

}  // namespace qh::platform
