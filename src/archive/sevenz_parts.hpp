// The parts of 7z extraction: one reader going through the entries in order, readers side
// by side over runs of folders, and raw LZMA2 decoders over the stretches of one folder.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/extract_shared.hpp"
#include "archive/extractor.hpp"
#include "archive/sevenz_methods.hpp"
#include "platform/fd.hpp"
#include "rt/worker_group.hpp"

namespace qh::extract_detail {

inline constexpr std::size_t kArchiveReadBlock = 1 << 20;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive's 7z reader over the archive, opened into `fd`.
Result<ArchivePtr> open_7z_reader(const std::filesystem::path& path, platform::Fd& fd);
// "7z extract: {}" with libarchive's text, telling unsupported methods from damage.
LauncherError sevenz_error(archive* a);
// "7z extract: {}" around a failure to create or write a file.
LauncherError sevenz_write_error(const LauncherError& e);
// The entry's stored name as UTF-8.
std::string entry_name(archive_entry* e);

// What one 7z entry is, after the checks every entry passes in archive order.
struct SevenZipEntry {
    enum Kind { Folder, File, Skipped } kind = Skipped;
    std::string name;
    std::vector<std::string> components;
    std::uint64_t size = 0;
    bool size_known = false;
};

// The checks every entry passes, in archive order, before anything is written for it.
Result<SevenZipEntry> check_7z_entry(archive* a, archive_entry* entry, int header_status);
Status make_7z_folder(const WriteFolder& writer, const SevenZipEntry& e);
// Writes the entry the reader stands on.
// `index`: the entry's place in the archive.
Status write_7z_file(archive* a, const WriteFolder& writer, const SevenZipEntry& e, std::size_t index, SpaceGuard& space,
                     ExtractLog* log);
// One pass, entry after entry: the way for archives whose folders cannot be told apart here.
Status extract_7z_in_order(const std::filesystem::path& archive_path, const WriteFolder& writer, SpaceGuard& space,
                           ExtractLog* log);

// A run of folders that one reader decodes, and the entries it writes from them; or, with
// `run`, a stretch of one LZMA2 folder (first_folder) that a raw decoder of its own unpacks.
struct SevenZipUnit {
    std::size_t first_folder = 0, end_folder = 0;
    std::uint64_t bytes = 0;
    std::size_t first_entry = SIZE_MAX, last_entry = 0;
    std::optional<Lzma2Run> run;
};

struct SevenZipJob {
    SevenZipEntry entry;
    std::size_t index = 0;
    std::size_t unit = 0;  // SIZE_MAX for a file of a folder decoded in stretches
};

// More units than workers, so that the largest go first and the rest fill in; few enough
// that each reader's walk over the entry list stays cheap.
std::vector<SevenZipUnit> plan_7z_units(const SevenZipLayout& layout, unsigned workers);
// Readers at once: one per core (at most 8), fewer where the folders' dictionaries would
// together hold more memory than one large dictionary does.
unsigned sevenz_worker_count(const ExtractOptions& options, const SevenZipLayout& layout);
// Each unit on a reader (or, for a stretch, a raw decoder) of its own; the failure of the
// entry that comes first in the archive wins, as if they had been written in order.
Status extract_7z_side_by_side(const std::filesystem::path& archive_path, const WriteFolder& writer, SpaceGuard& space,
                               ExtractLog* log, const SevenZipLayout& layout, std::vector<SevenZipUnit> units, unsigned workers,
                               const ExtractOptions& options);

struct SplitPlan {
    std::vector<SevenZipUnit> units;
    unsigned workers = 1;
};

// Where a plain LZMA2 folder's stream restarts its dictionary (as multithreaded encoders
// write it), its stretches are decoded side by side, the other folders by readers as before.
// None when no folder splits, when a stream's chunk headers do not add up (the reader then
// meets the damage as it would have), or when memory allows a single decoder only.
std::optional<SplitPlan> plan_7z_split(const SevenZipSource& src, const SevenZipLayout& layout,
                                       const ExtractOptions& options);

// One stretch's share of one file: `length` bytes at `at` in the file.
struct StretchPiece {
    const SevenZipJob* job = nullptr;
    std::size_t file = 0;  // in StretchPieces::files
    std::uint64_t at = 0, length = 0;
    std::size_t part = 0;  // of the file's parts, in order
    bool last = false;     // holds the file's end
};

// A file that stretches fill in parts: each part's digest, joined when the last is in.
struct StretchedFile {
    std::optional<std::uint32_t> crc;  // recorded for the whole file
    std::vector<std::uint32_t> crcs;
    std::vector<std::uint64_t> lengths;
    std::atomic<std::size_t> left{0};
    // Its SHA-256, when the files written are recorded: the parts are read back in order as
    // they are finished, by whichever worker finds the next one done.
    std::mutex hash_mutex;
    std::vector<bool> part_done;
    std::size_t parts_hashed = 0;
    bool hashing = false;
    std::unique_ptr<Sha256> hash;
};

struct StretchPieces {
    std::vector<std::vector<StretchPiece>> pieces;  // per unit, in output order
    std::vector<StretchedFile> files;
};

// Cuts the files of stretched folders along the stretches; an empty file goes with the
// stretch where its offset lies.
StretchPieces plan_stretch_pieces(const SevenZipLayout& layout, const std::vector<SevenZipJob>& jobs,
                                  std::vector<SevenZipUnit>& units);
// Decodes one stretch with a raw LZMA2 decoder and writes its pieces, with the messages the
// reader would give for the same damage.
void decode_stretch(const std::filesystem::path& archive_path, const SevenZipLayout::Folder& folder, const Lzma2Run& run,
                    std::vector<StretchPiece>& pieces, std::vector<StretchedFile>& files, const WriteFolder& writer,
                    SpaceGuard& space, ExtractLog* log, rt::Worker& worker);

}  // namespace qh::extract_detail
