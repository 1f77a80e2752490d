// Unpacking a verified archive (zip or 7z) into a fresh staging folder. Only folders and
// regular files are ever created, and only inside the destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/disk_space.hpp"

namespace qh {

// A file an extraction wrote: its path below the destination, with "/" between components,
// and its size and SHA-256 as they were written.
struct ExtractedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const ExtractedFile&) const = default;
};

struct ExtractOptions {
    // Where free space is learnt; tests put a fake here.
    std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_space = qh::disk_space;
    // Threads that inflate zip entries side by side; 0 takes one per core (at most 8).
    unsigned zip_workers = 0;
    // Readers that unpack 7z folders side by side; 0 takes one per core (at most 8), fewer
    // for large dictionaries.
    unsigned sevenz_workers = 0;
    // An LZMA2 folder whose stream restarts its dictionary is decoded in stretches, one from
    // each restart to the next, side by side; stretches shorter than this join the next one.
    std::uint64_t sevenz_min_stretch = 16ull << 20;
    // Called as each such stretch starts decoding, from the thread that decodes it.
    std::function<void()> on_stretch;
    // When set, gets every file written, in archive order and once per path (the later of
    // two entries of one path wins), after a successful extraction.
    std::vector<ExtractedFile>* written = nullptr;
    // Bytes written so far, from whichever worker wrote them, at most once per interval.
    std::function<void(std::uint64_t done)> on_progress;
    std::chrono::milliseconds progress_interval{200};
};

// The bytes an extraction of `archive` writes, as its directory (zip) or header (7z) gives
// them; none when they cannot be told without unpacking.
std::optional<std::uint64_t> extracted_bytes(const std::filesystem::path& archive);

// Tells zip from 7z by the first six bytes, unpacks, then requires the client executable.
// Stops with "not enough disk space" before a write would eat into the free-space margin
// (platform::free_space_margin).
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       std::string_view client_exe, const ExtractOptions& options = {});
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                   const ExtractOptions& options = {});
Status extract_7z(const std::filesystem::path& archive, const std::filesystem::path& dest,
                  const ExtractOptions& options = {});
// Every path below `dir` must lie under `root` and pass the relative path rule.
Status validate_extracted_tree(const std::filesystem::path& root, const std::filesystem::path& dir);
// root joined with `relative` when something exists there; MissingClientExe otherwise.
Result<std::filesystem::path> require_client_exe(const std::filesystem::path& root, std::string_view relative);

}  // namespace qh
