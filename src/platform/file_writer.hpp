// The one way the launcher writes a file that it fills from a stream (an archive entry, a
// download, a store object): created under an open folder, one component at a time and never
// through a link; written with the disk write-back started as it goes; its bytes shown to a
// digest as they pass; held to the size it is expected to have; kept from eating into the
// free-space margin of its disk. Every failure names the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/disk_space.hpp"
#include "platform/fd.hpp"

namespace qh::platform {

// Space a writer always leaves free on its file system: 1 GiB, or 5 % of the file system
// when that is smaller.
std::uint64_t free_space_margin(std::uint64_t total_bytes);

// Keeps writes from taking a disk below its margin of free space. Writers filling one disk
// side by side share one guard; it asks the file system again at least every 64 MiB, since
// other programs write there too.
class SpaceGuard {
public:
    using Probe = std::function<Result<DiskSpace>(const std::filesystem::path&)>;

    // `folder`: where free space is asked, named in the messages. `action`: the verb of the
    // messages ("extract", "download").
    explicit SpaceGuard(std::filesystem::path folder, Probe probe = qh::disk_space, std::string action = "write");

    // Room for `bytes` more of `name`; Io "not enough disk space to <action> '<name>':
    // needs N MiB, M MiB free on <folder>, and K MiB must stay free" when there is none.
    Status reserve(std::uint64_t bytes, std::string_view name);
    // The same test for a file of known size before its first byte, reserving nothing.
    Status require(std::uint64_t bytes, std::string_view name);

    const std::filesystem::path& folder() const { return folder_; }

private:
    // Bytes that may still be written without eating into the margin, or the refusal.
    Result<std::uint64_t> usable(std::uint64_t bytes, std::string_view name);

    std::filesystem::path folder_;
    Probe probe_;
    std::string action_;
    std::mutex mutex_;
    std::uint64_t headroom_ = 0;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> first_available_;
};

// An open folder that files and folders are made under, component by component, through
// descriptors opened with O_NOFOLLOW: a link planted below it can never redirect a write.
class WriteFolder {
public:
    // Creates `path` with its missing ancestors and opens it; a link at `path` itself is
    // refused unless `follow_final_link` (a folder the caller reached as it is, such as an
    // open folder's /proc path).
    static Result<WriteFolder> open(const std::filesystem::path& path, bool follow_final_link = false);

    // The folder that the first `count` components name, created as needed, open.
    Result<Fd> folder(std::span<const std::string> components, std::size_t count) const;
    Result<Fd> folder(std::span<const std::string> components) const { return folder(components, components.size()); }

    const std::filesystem::path& path() const { return path_; }

private:
    WriteFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    Fd fd_;
};

struct FileWriteOptions {
    // Truncate: created or emptied. Keep: created when missing, its bytes left as they are,
    // for a file written in parts or continued.
    enum class Open { Truncate, Keep } open = Open::Truncate;
    // Mode of a file that is created.
    unsigned mode = 0644;
    // Where the first write lands (with Keep, the bytes before it stay as they are).
    std::uint64_t start = 0;
    // The file's end: a write past it fails, and `finish` fails when the file stops short
    // of it. None: no bound.
    std::optional<std::uint64_t> expected_end;
    // Sees every byte from `start` on in file order as it is written (a digest); a gap that
    // a write leaves is shown as the zeros it reads as.
    std::function<void(std::string_view)> digest;
    // The disk's margin; none: not kept.
    SpaceGuard* space = nullptr;
    // Start the disk's write-back as the file grows; off for a file read back and removed soon
    // (a download that is extracted), whose early write-back only takes the disk from others.
    bool writeback = true;
    // Told the size of every write that landed (progress).
    std::function<void(std::uint64_t)> on_written;
};

class FileWriter {
public:
    // Opens the regular file that `components` names below `folder`, making its missing
    // folders. `shown` names the file in every message.
    static Result<FileWriter> create(const WriteFolder& folder, std::span<const std::string> components, std::string shown,
                                     FileWriteOptions options = {});

    FileWriter(FileWriter&&) noexcept = default;
    FileWriter& operator=(FileWriter&&) noexcept = default;
    ~FileWriter();

    // The next bytes, after those written so far.
    Status write(std::string_view data) { return write_at(position_, data); }
    // Bytes at `offset`, at or past the end of what was written (what lies between reads
    // as zeros). With a digest, an offset before that end fails.
    Status write_at(std::uint64_t offset, std::string_view data);
    // Cuts the file at the end of what was written, dropping what stood there before.
    Status cut_here();
    // Puts what was written on disk.
    Status sync();
    // Checks the expected end, starts the last write-back and closes the file.
    Status finish();

    // Where the next `write` lands.
    std::uint64_t position() const { return position_; }
    const std::string& shown() const { return shown_; }
    // A write failed for want of space: the guard's margin, or the disk itself.
    bool lacked_space() const { return lacked_space_; }
    int fd() const { return fd_.get(); }

private:
    FileWriter(Fd fd, std::string shown, FileWriteOptions options);
    void start_writeback(bool all);
    LauncherError failure(std::string_view what, int err) const;

    Fd fd_;
    std::string shown_;
    FileWriteOptions options_;
    std::uint64_t position_ = 0;
    std::uint64_t writeback_from_ = 0;
    bool lacked_space_ = false;
};

}  // namespace qh::platform
