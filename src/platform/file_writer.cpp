/*
 * Writes files below a root folder while keeping part of the disk free. WriteFolder::open gives
 * the root, FileWriter::create makes the folders in between and opens the file, then write_at may
 * run many times before finish closes it. A write passes the length and order checks, reserves
 * space, reaches the file, feeds the digest and may start write-back. A SpaceGuard keeps its
 * counters under its own mutex, so several writers can draw on one.
 */
#include "platform/file_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace qh::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// Free space is asked again at least this often, since other writers share the disk.
constexpr std::uint64_t kSpaceRecheck = 64 * kMiB;
// Large writes into the page cache can be many times slower per byte than 64 KiB ones.
constexpr std::size_t kWritePiece = 64 * 1024;
// Write-back is started every this many bytes, so that the one sync at an install's end
// does not wait behind the write-back of the whole tree.
constexpr std::uint64_t kWritebackStep = 8 * kMiB;

std::string os_text(int err) { return LauncherError::io_errno(err).text(); }

}  // namespace

// A twentieth of the disk, at most 1 GiB: a 10 GiB disk keeps 512 MiB free, and from 20 GiB on it
// is 1 GiB.
std::uint64_t free_space_margin(std::uint64_t total_bytes) { return std::min(kGiB, total_bytes / 20); }

SpaceGuard::SpaceGuard(fs::path folder, Probe probe, std::string action)
    : folder_(std::move(folder)), probe_(std::move(probe)), action_(std::move(action)) {}

// Returns what may be written beyond the margin, or fails when `bytes` does not fit in it. Reads
// and sets guarded fields without locking, so the caller must hold mutex_, as reserve and require
// do.
Result<std::uint64_t> SpaceGuard::usable(std::uint64_t bytes, std::string_view name) {
    auto space = probe_(folder_);
    if (!space)
        return fail(LauncherError::io_message(
            fmt::format("check free space on {} for '{}': {}", folder_.string(), name, space.error().display())));
    const std::uint64_t margin = free_space_margin(space->total);
    if (!first_available_) first_available_ = space->available;
    // What the file system says now (other writers count), and never more than the first
    // look minus what was written through this guard (the file system may not show it yet).
    const std::uint64_t seen = *first_available_ > written_ ? *first_available_ - written_ : 0;
    // If the first look showed 1000 MiB, 300 were granted since and the file system still says
    // 900, then 700 counts.
    const std::uint64_t free = std::min(space->available, seen);
    // The first test keeps the unsigned subtraction in the second from wrapping round.
    if (free < margin || free - margin < bytes)
        return fail(LauncherError::io_message(
                        fmt::format("not enough disk space to {} '{}': needs {} MiB, {} MiB free on {}, and {} MiB must stay free",
                                    action_, name, (bytes + kMiB - 1) / kMiB, free / kMiB, folder_.string(), margin / kMiB))
                        .because(ErrorCause::NoDiskSpace));
    return free - margin;
}

Status SpaceGuard::reserve(std::uint64_t bytes, std::string_view name) {
    std::lock_guard hold(mutex_);
    // Headroom is space an earlier look already granted, so small writes need no new query: 64 MiB
    // of it covers 1024 writes of 64 KiB.
    if (bytes <= headroom_) {
        headroom_ -= bytes;
        written_ += bytes;
        return {};
    }
    QH_TRY_ASSIGN(auto room, usable(bytes, name));
    // With 100 MiB of room and a write of 10, 90 remain but 64 become headroom, which forces a new
    // look after that. written_ grows when space is granted, before the bytes are in the file.
    headroom_ = std::min(room - bytes, kSpaceRecheck);
    written_ += bytes;
    return {};
}

// Checks that the bytes would fit without taking them: headroom_ and written_ stay as they are.
Status SpaceGuard::require(std::uint64_t bytes, std::string_view name) {
    std::lock_guard hold(mutex_);
    QH_TRY(usable(bytes, name));
    return {};
}

Result<WriteFolder> WriteFolder::open(const fs::path& path, bool follow_final_link) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(LauncherError::io_message(fmt::format("create folder {}: {}", path.string(), LauncherError::io(ec).text())));
    // Later opens start from this descriptor and not from the path, so they stay in the same
    // folder even if it is renamed.
    auto fd = open_folder(path, follow_final_link);
    if (!fd) return fail(LauncherError::io_message(fmt::format("open folder {}: {}", path.string(), os_text(fd.error())), fd.error()));
    return WriteFolder(path, std::move(*fd));
}

// Creates and opens the first `count` components one below the other and returns the last: {"a",
// "b", "c.txt"} with count 2 gives b. A component must be a single name, since the refusal of
// links covers just the last part of what is opened.
Result<Fd> WriteFolder::folder(std::span<const std::string> components, std::size_t count) const {
    const auto shown = [&](std::size_t upto) {
        std::string out;
        for (std::size_t i = 0; i < upto; ++i) {
            if (i) out += '/';
            out += components[i];
        }
        return out;
    };
    // A copy, so that the loop can replace `current` without closing the root, and a count of 0
    // still returns a descriptor the caller owns.
    auto current = duplicate(fd_.get());
    if (!current) return fail(LauncherError::io_message(fmt::format("open folder {}: {}", path_.string(), os_text(current.error())), current.error()));
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        // EEXIST is the usual case of a folder made earlier. If a file or a link has the name, the
        // open below fails.
        if (const int err = make_folder_at(current->get(), name, 0755); err != 0 && err != EEXIST)
            return fail(LauncherError::io_message(fmt::format("create folder '{}': {}", shown(i + 1), os_text(err)), err));
        auto next = open_folder_at(current->get(), name);
        if (!next)
            return fail(LauncherError::io_message(fmt::format("open folder '{}': {}", shown(i + 1), os_text(next.error())), next.error()));
        *current = std::move(*next);
    }
    return std::move(*current);
}

Result<FileWriter> FileWriter::create(const WriteFolder& folder, std::span<const std::string> components, std::string shown,
                                      FileWriteOptions options) {
    if (components.empty()) program_fault("FileWriter::create without a file name");
    auto parent = folder.folder(components, components.size() - 1);
    if (!parent)
        return fail(LauncherError::io_message(fmt::format("create '{}': {}", shown, parent.error().text())).because(parent.error().cause()));
    const char* name = components.back().c_str();
    // The second form keeps the old content, so what lies past the last write remains until
    // cut_here.
    auto fd = options.open == FileWriteOptions::Open::Truncate ? create_file_at(parent->get(), name, options.mode)
                                                                : create_or_open_file_at(parent->get(), name, options.mode);
    if (!fd) return fail(LauncherError::io_message(fmt::format("create '{}': {}", shown, os_text(fd.error())), fd.error()));
    const auto st = fd_status(fd->get());
    if (!st) return fail(LauncherError::io_message(fmt::format("create '{}': {}", shown, os_text(st.error())), st.error()));
    // The open can succeed on something else, such as a FIFO that has a reader, so the type is
    // tested on the open descriptor.
    if (st->kind != FileKind::Regular)
        return fail(LauncherError::io_message(fmt::format("create '{}': {}", shown, os_text(EEXIST))));
    return FileWriter(std::move(*fd), std::move(shown), std::move(options));
}

// The positions are read from options_, as the parameter has been moved from by then; options_
// must therefore be declared before them in the class.
FileWriter::FileWriter(Fd fd, std::string shown, FileWriteOptions options)
    : fd_(std::move(fd)), shown_(std::move(shown)), options_(std::move(options)), position_(options_.start),
      writeback_from_(options_.start) {}

FileWriter::~FileWriter() {
    // After finish the descriptor is gone and there is nothing to do. A writer dropped earlier
    // still hands over its last range, but no error can be reported.
    if (fd_.ok()) start_writeback(true);
}

LauncherError FileWriter::failure(std::string_view what, int err) const {
    return LauncherError::io_message(fmt::format("{} '{}': {}", what, shown_, os_text(err)), err);
}

void FileWriter::start_writeback(bool all) {
    if (!options_.writeback || position_ <= writeback_from_) return;
    // The range from writeback_from_ to position_ is written but not yet handed over: 5 MiB wait
    // for more, 8 MiB go out, and `all` sends a shorter rest too.
    if (!all && position_ - writeback_from_ < kWritebackStep) return;
    // The qualifier is needed because the member function hides the free one of the same name.
    platform::start_writeback(fd_.get(), writeback_from_, position_ - writeback_from_);
    writeback_from_ = position_;
}

Status FileWriter::write_at(std::uint64_t offset, std::string_view data) {
    if (!fd_.ok()) program_fault("FileWriter used after finish");
    const std::uint64_t end = offset + data.size();
    // expected_end is an offset in the file, not a length: start 100 and end 300 are reported as
    // 200 bytes.
    if (options_.expected_end && end > *options_.expected_end)
        return fail(LauncherError::io_message(
            fmt::format("write '{}': more than the expected {} bytes", shown_, *options_.expected_end - options_.start)));
    if (offset < position_) {
        // A digest needs its bytes in file order, so going back is refused with one and allowed
        // without.
        if (options_.digest)
            return fail(LauncherError::io_message(fmt::format("write '{}': bytes out of order at offset {}", shown_, offset)));
        // The pending range is handed over first, because the next one starts at the lower offset.
        start_writeback(true);
        writeback_from_ = offset;
    }
    if (options_.space) {
        if (auto room = options_.space->reserve(data.size(), shown_); !room) {
            lacked_space_ = true;
            return room;
        }
    }
    if (const int err = write_all_at(fd_.get(), data, offset, kWritePiece); err != 0) {
        // A used-up quota counts as lack of space, like a full disk.
        lacked_space_ = err == ENOSPC || err == EDQUOT;
        return fail(failure("write", err));
    }
    if (options_.digest) {
        static const std::string zeros(64 * 1024, '\0');
        // Skipped bytes go into the digest as zeros, which is how a hole in a new file reads. A
        // gap of 100000 is fed as 65536 and then 34464. The order check above keeps the
        // subtraction from wrapping.
        for (std::uint64_t gap = offset - position_; gap > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(gap, zeros.size()));
            options_.digest({zeros.data(), n});
            gap -= n;
        }
        options_.digest(data);
    }
    // After a step back the highest end stays, so rewriting earlier bytes does not shorten the
    // file in cut_here.
    position_ = std::max(position_, end);
    start_writeback(false);
    if (options_.on_written) options_.on_written(data.size());
    return {};
}

Status FileWriter::cut_here() {
    // Drops old content past the highest end written, which matters for a file opened without
    // truncation.
    if (const int err = set_file_length(fd_.get(), position_); err != 0) return fail(failure("write", err));
    return {};
}

Status FileWriter::sync() {
    // Waits for the disk, unlike start_writeback, which just gets the writing under way.
    if (const int err = platform::sync(fd_.get()); err != 0) return fail(failure("sync", err));
    return {};
}

Status FileWriter::finish() {
    if (!fd_.ok()) program_fault("FileWriter finished twice");
    start_writeback(true);
    // Closed by hand because some file systems report a failed write only at this point, and the
    // destructor would lose the error.
    const int err = fd_.close();
    if (err != 0) return fail(failure("write", err));
    // Tested after the close, so a file that ended short is reported with its descriptor already
    // released.
    if (options_.expected_end && position_ < *options_.expected_end)
        return fail(LauncherError::io_message(fmt::format("write '{}': ended after {} of the expected {} bytes", shown_,
                                                          position_ - options_.start,
                                                          *options_.expected_end - options_.start)));
    return {};
}

}  // namespace qh::platform
