#include "archive/extractor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <isa-l/crc.h>
#include <lzma.h>
#include <zlib.h>

#include "archive/sevenz_methods.hpp"
#include "archive/zip_reader.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/cpus.hpp"
#include "platform/fd.hpp"
#include "platform/file_writer.hpp"
#include "platform/files.hpp"
#include "platform/utf8_locale.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("install::extractor");
constexpr std::size_t kArchiveReadBlock = 1 << 20;

using platform::Fd;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

using platform::FileWriteOptions;
using platform::FileWriter;
using platform::SpaceGuard;
using platform::WriteFolder;

// Extracted files are runnable by their owner (the client must be); no recorded mode is
// applied.
constexpr unsigned kFileMode = 0744;

// The writer of one entry's file, created or truncated, within the extraction's space guard.
Result<FileWriter> entry_file(const WriteFolder& writer, const std::vector<std::string>& components, const std::string& name,
                              SpaceGuard* space, std::optional<std::uint64_t> size) {
    return FileWriter::create(writer, components, name, {.mode = kFileMode, .expected_end = size, .space = space});
}

// "7z extract: {}" around a failure to create or write a file.
LauncherError sevenz_write_error(const LauncherError& e) {
    return LauncherError::other(fmt::format("7z extract: {}", e.kind() == ErrorKind::Io ? e.text() : e.display()));
}

enum class DataError { Read, Write };

// Copies the current 7z entry's data blocks into `out`. A warning from the reader counts as
// a failure.
std::optional<std::pair<DataError, LauncherError>> copy_entry_data(archive* a, FileWriter& out) {
    for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) {
            if (auto done = out.finish(); !done) return std::pair{DataError::Write, std::move(done).error()};
            return std::nullopt;
        }
        if (r != ARCHIVE_OK) return std::pair{DataError::Read, LauncherError::io_message(archive_text(a))};
        if (offset < 0) return std::pair{DataError::Read, LauncherError::io_message("negative data offset")};
        if (auto w = out.write_at(static_cast<std::uint64_t>(offset), {static_cast<const char*>(buf), size}); !w)
            return std::pair{DataError::Write, std::move(w).error()};
    }
}

std::string entry_name(archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return u;
    if (const char* p = archive_entry_pathname(e)) return p;
    return {};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A name with a root or drive part, or one that climbs above the top, is skipped.
bool zip_name_escapes(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (!name.empty() && is_separator(name[0])) return true;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
    long depth = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && is_separator(name[i])) ++i;
        std::size_t end = i;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view c = name.substr(i, end - i);
        if (c == "..") {
            if (--depth < 0) return true;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
        i = end;
    }
    return false;
}

class FdSource final : public SevenZipSource {
public:
    explicit FdSource(int fd) : fd_(fd) {
        if (const auto st = platform::fd_status(fd)) size_ = st->size;
    }
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* out, std::size_t length) const override {
        return platform::read_exact_at(fd_, out, length, offset);
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

Result<ArchivePtr> open_7z_reader(const fs::path& path, Fd& fd) {
    auto opened = platform::open_for_read(path);
    if (!opened) return fail(LauncherError::io_errno(opened.error()));
    fd = std::move(*opened);
    ArchivePtr a(archive_read_new());
    if (!a) program_fault("archive_read_new failed");
    archive_read_support_format_7zip(a.get());
    return a;
}

// A name for messages and the log: the raw bytes read as the archive's code page would be.
std::string shown_zip_name(const ZipEntry& e) {
    std::string out;
    ZipEntry plain = e;
    plain.flags &= static_cast<std::uint16_t>(~0x0800u);
    decode_zip_name(plain, out);
    return out;
}

// "7z extract: {}" with libarchive's text. Only the texts libarchive uses for a method or
// filter it lacks are called unsupported; everything else (truncation among it) is damage.
LauncherError sevenz_error(archive* a) {
    const char* raw = archive_error_string(a);
    if (!raw || !*raw) return LauncherError::other("7z extract: damaged archive (truncated or unreadable)");
    const std::string text = raw;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    if (has("encrypt") || has("crypto") || has("password"))
        return LauncherError::other(fmt::format("7z extract: unsupported encryption (no password is given): {}", text));
    if (has("unknown codec") || has("unexpected codec") || has("compression not supported") || has("many filters") ||
        has("invalid or unsupported options"))
        return LauncherError::other(fmt::format("7z extract: unsupported compression method or filter: {}", text));
    return LauncherError::other(fmt::format("7z extract: {}", text));
}

// One file entry of a zip archive that passed every check, ready to be written.
struct ZipFileJob {
    std::size_t index;  // in central-directory order
    const ZipEntry* entry;
    std::string name;
    std::vector<std::string> components;
    std::uint64_t data_offset;
};

struct IndexedError {
    std::size_t index;
    LauncherError error;
};

// The failure of the entry that comes first in the archive, among workers writing side by
// side: the one that writing one entry after another would have met.
class FirstFailure {
public:
    void record(IndexedError failure) {
        std::lock_guard hold(mutex_);
        if (first_ && first_->index <= failure.index) return;
        index_.store(failure.index);
        first_ = std::move(failure);
    }
    // Entries after a failed one would not have been written.
    bool beyond(std::size_t index) const { return index > index_.load(); }
    std::optional<IndexedError> take() { return std::move(first_); }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> index_{SIZE_MAX};
    std::optional<IndexedError> first_;
};

unsigned cores_up_to_8() { return std::clamp(platform::usable_cpus(), 1u, 8u); }

Status extract_zip_file(const WriteFolder& writer, int fd, const ZipFileJob& job, SpaceGuard& space) {
    const std::string& name = job.name;
    auto out = entry_file(writer, job.components, name, &space, job.entry->uncompressed_size);
    if (!out) return fail(std::move(out).error());
    // Recorded modes and link marks are not applied: a link entry becomes a regular file
    // holding its stored target text.
    const auto sink = [&](std::string_view data) { return out->write(data); };
    if (auto copied = copy_zip_entry(fd, *job.entry, job.data_offset, sink); !copied) {
        const auto& e = copied.error();
        if (e.kind() == ErrorKind::Io && e.display().find('\'' + name + '\'') == std::string::npos)
            return fail(LauncherError::io_message(fmt::format("zip entry '{}': {}", name, e.text())));
        return fail(std::move(copied).error());
    }
    return out->finish();
}

std::string joined_components(const std::vector<std::string>& components, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) key += '/';
        key += components[i];
    }
    return key;
}

// Side by side, entries must not meet: two writing one file (the later one must win), or a
// file where another entry needs a folder (which of them fails would depend on timing).
bool paths_independent(const std::vector<const std::vector<std::string>*>& files, std::set<std::string> folders) {
    std::set<std::string> seen;
    for (const auto* c : files) {
        if (!seen.insert(joined_components(*c, c->size())).second) return false;
        for (std::size_t n = 1; n < c->size(); ++n) folders.insert(joined_components(*c, n));
    }
    for (const auto& f : seen)
        if (folders.contains(f)) return false;
    return true;
}

// Writes the jobs; the failure of the entry that comes first in the archive wins, as if they
// had been written one after another. Each worker takes its share of the bytes (largest
// entries first, each to the least loaded) and writes its entries in archive order.
std::optional<IndexedError> run_zip_jobs(const WriteFolder& writer, int fd, const std::vector<ZipFileJob>& jobs,
                                         SpaceGuard& space, unsigned workers) {
    if (workers <= 1 || jobs.size() < 2) {
        for (const auto& job : jobs)
            if (auto done = extract_zip_file(writer, fd, job, space); !done)
                return IndexedError{job.index, std::move(done).error()};
        return std::nullopt;
    }
    workers = std::min<unsigned>(workers, static_cast<unsigned>(jobs.size()));
    std::vector<std::size_t> by_size(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
        return jobs[a].entry->uncompressed_size > jobs[b].entry->uncompressed_size;
    });
    std::vector<std::vector<std::size_t>> shares(workers);
    std::vector<std::uint64_t> load(workers, 0);
    for (std::size_t j : by_size) {
        const auto w = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        shares[w].push_back(j);
        load[w] += jobs[j].entry->uncompressed_size + 1;
    }
    FirstFailure failure;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    auto work = [&](unsigned w) {
        for (std::size_t j : shares[w]) {
            const ZipFileJob& job = jobs[j];
            if (failure.beyond(job.index)) return;
            if (auto done = extract_zip_file(writer, fd, job, space); !done) {
                failure.record({job.index, std::move(done).error()});
                return;
            }
        }
    };
    for (unsigned w = 0; w < workers; ++w) std::sort(shares[w].begin(), shares[w].end());
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            work(w);  // no thread to be had: this one takes the share
        }
    }
    work(0);
    for (auto& t : threads) t.join();
    return failure.take();
}

unsigned zip_worker_count(const ExtractOptions& options) {
    return options.zip_workers ? options.zip_workers : cores_up_to_8();
}

}  // namespace

Status extract_zip(const fs::path& archive_path, const fs::path& dest, const ExtractOptions& options) {
    auto writer = WriteFolder::open(dest);
    if (!writer) return fail(std::move(writer).error());
    auto opened = platform::open_for_read(archive_path);
    if (!opened) return fail(LauncherError::io_errno(opened.error()));
    const Fd fd = std::move(*opened);
    auto entries = read_zip_directory(fd.get());
    if (!entries) {
        if (entries.error().kind() == ErrorKind::Zip) return fail(std::move(entries).error());
        return fail(LauncherError::zip(fmt::format("read central directory: {}", entries.error().display())));
    }
    SpaceGuard space(dest, options.disk_space, "extract");

    // Every entry is checked, and every folder made, in archive order first; the first entry
    // that fails a check ends the plan, and only the files before it are written.
    std::vector<ZipFileJob> jobs;
    std::set<std::string> folder_entries;
    std::vector<std::pair<std::size_t, std::string>> skipped;  // warned about once the writing is over
    std::optional<IndexedError> refused;
    auto refuse = [&](std::size_t index, LauncherError error) { refused = IndexedError{index, std::move(error)}; };
    for (std::size_t index = 0; index < entries->size() && !refused; ++index) {
        const ZipEntry& entry = (*entries)[index];
        if (entry.encrypted()) {
            refuse(index, LauncherError::zip(
                              fmt::format("entry '{}' is encrypted, which is not supported", shown_zip_name(entry))));
            break;
        }
        if (entry.method != 0 && entry.method != 8) {
            refuse(index, LauncherError::zip(fmt::format("entry '{}': unsupported compression method {}",
                                                         shown_zip_name(entry), entry.method)));
            break;
        }
        auto data_offset = zip_entry_data_offset(fd.get(), entry);
        if (!data_offset) {
            refuse(index, LauncherError::zip(
                              fmt::format("entry '{}': {}", shown_zip_name(entry), data_offset.error().display())));
            break;
        }
        // The whole stored name is tested: cut at a NUL it could name another entry's file.
        if (entry.raw_name.find('\0') != std::string::npos) {
            skipped.emplace_back(index, shown_zip_name(entry));
            continue;
        }
        std::string name;
        if (!decode_zip_name(entry, name)) {
            refuse(index, LauncherError::zip(
                              fmt::format("entry '{}': name is marked UTF-8 but is not valid UTF-8", shown_zip_name(entry))));
            break;
        }
        if (zip_name_escapes(name)) {
            skipped.emplace_back(index, name);
            continue;
        }
        if (auto ok = validate_relative_path(name); !ok) {
            refuse(index, LauncherError::other(fmt::format("unsafe zip entry path '{}': {}", name, ok.error())));
            break;
        }
        auto components = relative_path_components(name);
        const bool folder = is_separator(name.back());
        if (folder) {
            auto dir = writer->folder(components, components.size());
            if (!dir) {
                refuse(index, std::move(dir).error());
                break;
            }
            folder_entries.insert(joined_components(components, components.size()));
            continue;
        }
        if (components.empty()) {
            refuse(index, LauncherError::other(fmt::format("unsafe zip entry path '{}': names no file", name)));
            break;
        }
        jobs.push_back(ZipFileJob{index, &entry, std::move(name), std::move(components), *data_offset});
    }

    std::vector<const std::vector<std::string>*> paths;
    for (const auto& job : jobs) paths.push_back(&job.components);
    const unsigned workers = paths_independent(paths, folder_entries) ? zip_worker_count(options) : 1;
    std::optional<IndexedError> failed = run_zip_jobs(*writer, fd.get(), jobs, space, workers);
    if (!failed) failed = std::move(refused);
    for (const auto& [index, name] : skipped) {
        if (failed && index > failed->index) break;
        QH_WARN(kTarget, fmt::format("skipping zip entry with unsafe name: {}", name));
    }
    if (failed) return fail(std::move(failed->error));
    return {};
}

namespace {

// What one 7z entry is, after the checks every entry passes in archive order.
struct SevenZipEntry {
    enum Kind { Folder, File, Skipped } kind = Skipped;
    std::string name;
    std::vector<std::string> components;
    std::uint64_t size = 0;
    bool size_known = false;
};

Result<SevenZipEntry> check_7z_entry(archive* a, archive_entry* entry, int header_status) {
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    // A warning can mean the name did not convert; such an entry is not a good one.
    if (header_status == ARCHIVE_WARN && !utf8_name)
        return fail(LauncherError::other(fmt::format("7z extract: entry name cannot be read: {}", archive_text(a))));
    SevenZipEntry out;
    out.name = entry_name(entry);
    const std::string& name = out.name;
    if (auto ok = validate_relative_path(name); !ok)
        return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", name, ok.error())));
    if (archive_entry_is_encrypted(entry))
        return fail(LauncherError::other(
            fmt::format("7z extract: unsupported encryption (no password is given): entry '{}'", name)));
    out.components = relative_path_components(name);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        out.kind = SevenZipEntry::Folder;
    } else if (type != AE_IFREG) {
        // Links, devices and pipes are never created.
        QH_WARN(kTarget, fmt::format("skipping 7z entry that is neither a file nor a folder: {}", name));
    } else {
        if (out.components.empty())
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': names no file", name)));
        out.kind = SevenZipEntry::File;
        out.size_known = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        out.size = out.size_known ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    }
    return out;
}

Status make_7z_folder(const WriteFolder& writer, const SevenZipEntry& e) {
    auto dir = writer.folder(e.components);
    if (!dir) return fail(sevenz_write_error(dir.error()));
    return {};
}

// Writes the entry the reader stands on.
Status write_7z_file(archive* a, const WriteFolder& writer, const SevenZipEntry& e, SpaceGuard& space) {
    auto out = entry_file(writer, e.components, e.name, &space, e.size_known ? std::optional(e.size) : std::nullopt);
    if (!out) return fail(sevenz_write_error(out.error()));
    if (auto err = copy_entry_data(a, *out)) {
        if (err->first == DataError::Read) return fail(sevenz_error(a));
        return fail(sevenz_write_error(err->second));
    }
    return {};
}

// One pass, entry after entry: the way for archives whose folders cannot be told apart here.
Status extract_7z_in_order(const fs::path& archive_path, const WriteFolder& writer, SpaceGuard& space) {
    Fd fd;
    auto reader = open_7z_reader(archive_path, fd);
    if (!reader) return fail(std::move(reader).error());
    archive* a = reader->get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return fail(sevenz_error(a));
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail(sevenz_error(a));
        auto e = check_7z_entry(a, entry, r);
        if (!e) return fail(std::move(e).error());
        if (e->kind == SevenZipEntry::Folder) QH_TRY(make_7z_folder(writer, *e));
        if (e->kind == SevenZipEntry::File) QH_TRY(write_7z_file(a, writer, *e, space));
    }
}

// A run of folders that one reader decodes, and the entries it writes from them; or, with
// `run`, a stretch of one LZMA2 folder (first_folder) that a raw decoder of its own unpacks.
struct SevenZipUnit {
    std::size_t first_folder = 0, end_folder = 0;
    std::uint64_t bytes = 0;
    std::size_t first_entry = SIZE_MAX, last_entry = 0;
    std::optional<Lzma2Run> run;
};

// More units than workers, so that the largest go first and the rest fill in; few enough
// that each reader's walk over the entry list stays cheap.
std::vector<SevenZipUnit> plan_7z_units(const SevenZipLayout& layout, unsigned workers) {
    std::vector<std::uint64_t> folder_bytes(layout.folders.size(), 0);
    for (const auto& f : layout.files)
        if (f.has_stream) folder_bytes[f.folder] += f.size + 1;
    std::uint64_t total = 0;
    for (auto b : folder_bytes) total += b;
    const std::uint64_t target = std::max<std::uint64_t>(total / (4 * workers), 1);
    std::vector<SevenZipUnit> units;
    SevenZipUnit current;
    for (std::size_t f = 0; f < folder_bytes.size(); ++f) {
        if (current.bytes == 0) current.first_folder = f;
        current.bytes += folder_bytes[f];
        current.end_folder = f + 1;
        if (current.bytes >= target) {
            units.push_back(current);
            current = {};
        }
    }
    if (current.bytes > 0) units.push_back(current);
    return units;
}

// Readers at once: one per core (at most 8), fewer where the folders' dictionaries would
// together hold more memory than one large dictionary does.
unsigned sevenz_worker_count(const ExtractOptions& options, const SevenZipLayout& layout) {
    constexpr std::uint64_t kBudget = 40ull << 20;
    constexpr std::uint64_t kPerReader = 2ull << 20;  // read block and buffers
    if (options.sevenz_workers) return options.sevenz_workers;
    std::uint64_t largest = 0;
    for (const auto& f : layout.folders) largest = std::max(largest, f.decoder_memory);
    if (largest >= kBudget) return 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(cores_up_to_8(), kBudget / (largest + kPerReader)));
}

struct SevenZipJob {
    SevenZipEntry entry;
    std::size_t index = 0;
    std::size_t unit = 0;  // SIZE_MAX for a file of a folder decoded in stretches
};

constexpr std::uint64_t kSplitBudget = 192ull << 20;  // all decoders at once, in the split plan
constexpr std::uint64_t kSplitBuffers = 2ull << 20;   // a raw decoder's input and output

std::uint64_t lzma2_dictionary(unsigned char props) {
    return props >= 40 ? 0xFFFFFFFFull : (std::uint64_t(2) | (props & 1)) << (props / 2 + 11);
}

// The window a raw decoder needs: no match reaches further back than the stretch's start.
std::uint64_t stretch_dictionary(unsigned char props, const Lzma2Run& run) {
    return std::max<std::uint64_t>(std::min(lzma2_dictionary(props), run.unpacked_size), LZMA_DICT_SIZE_MIN);
}

struct SplitPlan {
    std::vector<SevenZipUnit> units;
    unsigned workers = 1;
};

// Where a plain LZMA2 folder's stream restarts its dictionary (as multithreaded encoders
// write it), its stretches are decoded side by side, the other folders by readers as before.
// None when no folder splits, when a stream's chunk headers do not add up (the reader then
// meets the damage as it would have), or when memory allows a single decoder only.
std::optional<SplitPlan> plan_7z_split(const SevenZipSource& src, const SevenZipLayout& layout,
                                       const ExtractOptions& options) {
    std::vector<std::uint64_t> folder_bytes(layout.folders.size(), 0);
    for (const auto& f : layout.files)
        if (f.has_stream) folder_bytes[f.folder] += f.size + 1;
    // Shorter stretches are joined with their neighbours: each decoder start costs a dictionary.
    const std::uint64_t min_stretch = std::max<std::uint64_t>(options.sevenz_min_stretch, 1);
    std::vector<std::vector<Lzma2Run>> stretches(layout.folders.size());
    bool any = false;
    std::uint64_t largest = 0;
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
        const auto& folder = layout.folders[f];
        if (!folder.lzma2_props || folder.size < 2 * min_stretch) continue;
        auto runs = lzma2_runs(src, folder.packed_offset, folder.packed_size, folder.size);
        if (!runs || runs->size() < 2) continue;
        std::vector<Lzma2Run> joined;
        for (const auto& r : *runs) {
            if (!joined.empty() && joined.back().unpacked_size < min_stretch) {
                joined.back().packed_size += r.packed_size;
                joined.back().unpacked_size += r.unpacked_size;
            } else {
                joined.push_back(r);
            }
        }
        if (joined.size() > 1 && joined.back().unpacked_size < min_stretch) {
            const Lzma2Run last = joined.back();
            joined.pop_back();
            joined.back().packed_size += last.packed_size;
            joined.back().unpacked_size += last.unpacked_size;
        }
        if (joined.size() < 2) continue;
        for (const auto& r : joined) largest = std::max(largest, stretch_dictionary(*folder.lzma2_props, r));
        stretches[f] = std::move(joined);
        any = true;
    }
    if (!any) return std::nullopt;
    for (std::size_t f = 0; f < layout.folders.size(); ++f)
        if (stretches[f].empty() && folder_bytes[f] > 0) largest = std::max(largest, layout.folders[f].decoder_memory);
    unsigned workers = options.sevenz_workers;
    if (!workers)
        workers = static_cast<unsigned>(
            std::min<std::uint64_t>(cores_up_to_8(), kSplitBudget / (largest + kSplitBuffers)));
    if (workers < 2) return std::nullopt;

    std::uint64_t total = 0;
    for (auto b : folder_bytes) total += b;
    const std::uint64_t target = std::max<std::uint64_t>(total / (4 * workers), 1);
    SplitPlan plan;
    plan.workers = workers;
    SevenZipUnit pending;
    const auto flush = [&] {
        if (pending.bytes > 0) plan.units.push_back(pending);
        pending = {};
    };
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
        if (!stretches[f].empty()) {
            flush();
            for (const auto& r : stretches[f]) {
                SevenZipUnit u;
                u.first_folder = f;
                u.end_folder = f + 1;
                u.bytes = r.unpacked_size;
                u.run = r;
                plan.units.push_back(u);
            }
            continue;
        }
        if (folder_bytes[f] == 0) continue;
        if (pending.bytes == 0) pending.first_folder = f;
        pending.bytes += folder_bytes[f];
        pending.end_folder = f + 1;
        if (pending.bytes >= target) flush();
    }
    flush();
    return plan;
}

enum class Plan { Ready, InOrder };

// Checks every entry in archive order and makes the folders and empty files; the first
// entry that fails a check ends the plan. InOrder when the reader's listing does not match
// the layout, or entries would meet.
Result<Plan> plan_7z(const fs::path& archive_path, const WriteFolder& writer, const SevenZipLayout& layout,
                     std::vector<SevenZipJob>& jobs, std::optional<IndexedError>& refused) {
    Fd fd;
    auto reader = open_7z_reader(archive_path, fd);
    if (!reader) return fail(std::move(reader).error());
    archive* a = reader->get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return fail(sevenz_error(a));
    std::set<std::string> folders;
    std::vector<SevenZipEntry> empty_files;
    std::size_t index = 0;
    for (;; ++index) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            refused = IndexedError{index, sevenz_error(a)};
            break;
        }
        // The reader unpacks a link's target while listing, which would undo the skipping
        // the side-by-side readers rely on.
        if (index >= layout.files.size() || (layout.files[index].has_stream && archive_entry_filetype(entry) != AE_IFREG))
            return Plan::InOrder;
        auto e = check_7z_entry(a, entry, r);
        if (!e) {
            refused = IndexedError{index, std::move(e).error()};
            break;
        }
        const auto& file = layout.files[index];
        if (e->kind == SevenZipEntry::Folder) {
            if (auto made = make_7z_folder(writer, *e); !made) {
                refused = IndexedError{index, std::move(made).error()};
                break;
            }
            folders.insert(joined_components(e->components, e->components.size()));
        } else if (e->kind == SevenZipEntry::File) {
            if (file.has_stream ? e->size != file.size : e->size != 0) return Plan::InOrder;
            if (file.has_stream) {
                jobs.push_back({std::move(*e), index, 0});
                continue;
            }
            auto out = entry_file(writer, e->components, e->name, nullptr, 0);
            if (auto made = out ? out->finish() : fail(std::move(out).error()); !made) {
                refused = IndexedError{index, sevenz_write_error(made.error())};
                break;
            }
            empty_files.push_back(std::move(*e));
        }
    }
    if (!refused && index != layout.files.size()) return Plan::InOrder;
    std::vector<const std::vector<std::string>*> paths;
    for (const auto& j : jobs) paths.push_back(&j.entry.components);
    for (const auto& e : empty_files) paths.push_back(&e.components);
    if (!paths_independent(paths, std::move(folders))) return Plan::InOrder;
    return Plan::Ready;
}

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
};

struct StretchPieces {
    std::vector<std::vector<StretchPiece>> pieces;  // per unit, in output order
    std::vector<StretchedFile> files;
};

// Cuts the files of stretched folders along the stretches; an empty file goes with the
// stretch where its offset lies.
StretchPieces plan_stretch_pieces(const SevenZipLayout& layout, const std::vector<SevenZipJob>& jobs,
                                  std::vector<SevenZipUnit>& units) {
    StretchPieces out;
    out.pieces.resize(units.size());
    out.files = std::vector<StretchedFile>(jobs.size());
    std::vector<std::vector<std::size_t>> of_folder(layout.folders.size());
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].run) of_folder[units[u].first_folder].push_back(u);
    std::vector<std::size_t> cursor(layout.folders.size(), 0);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const SevenZipJob& job = jobs[k];
        if (job.unit != SIZE_MAX) continue;
        const auto& file = layout.files[job.index];
        const auto& list = of_folder[file.folder];
        std::size_t& c = cursor[file.folder];
        const auto run_of = [&](std::size_t i) -> const Lzma2Run& { return *units[list[i]].run; };
        while (c + 1 < list.size() && run_of(c).unpacked_offset + run_of(c).unpacked_size <= file.offset) ++c;
        std::vector<std::pair<std::size_t, StretchPiece>> parts;
        for (std::size_t i = c; i < list.size(); ++i) {
            const Lzma2Run& r = run_of(i);
            const std::uint64_t start = std::max(r.unpacked_offset, file.offset);
            const std::uint64_t end = std::min(r.unpacked_offset + r.unpacked_size, file.offset + file.size);
            if (file.size == 0) {
                parts.push_back({list[i], {&job, k, 0, 0, 0, true}});
                break;
            }
            if (start >= end) break;
            parts.push_back({list[i], {&job, k, start - file.offset, end - start, parts.size(), false}});
            if (end == file.offset + file.size) break;
        }
        if (parts.empty()) continue;  // cannot happen for a layout whose files fill their folder
        parts.back().second.last = true;
        auto& state = out.files[k];
        state.crc = file.crc;
        state.crcs.assign(parts.size(), 0);
        state.lengths.assign(parts.size(), 0);
        state.left.store(parts.size());
        for (auto& [u, piece] : parts) {
            state.lengths[piece.part] = piece.length;
            units[u].first_entry = std::min(units[u].first_entry, job.index);
            units[u].last_entry = std::max(units[u].last_entry, job.index);
            out.pieces[u].push_back(piece);
        }
    }
    return out;
}

// Decodes one stretch with a raw LZMA2 decoder and writes its pieces, with the messages the
// reader would give for the same damage.
void decode_stretch(const fs::path& archive_path, const SevenZipLayout::Folder& folder, const Lzma2Run& run,
                    std::vector<StretchPiece>& pieces, std::vector<StretchedFile>& files, const WriteFolder& writer,
                    SpaceGuard& space, FirstFailure& failure) {
    if (pieces.empty()) return;
    std::size_t p = 0;  // the piece being written
    const auto record = [&](LauncherError error) {
        failure.record({pieces[std::min(p, pieces.size() - 1)].job->index, std::move(error)});
    };
    auto opened = platform::open_for_read(archive_path);
    if (!opened) return record(LauncherError::other(fmt::format("7z extract: {}", LauncherError::io_errno(opened.error()).display())));
    const Fd archive = std::move(*opened);

    lzma_options_lzma lzma{};
    if (lzma_lzma_preset(&lzma, LZMA_PRESET_DEFAULT)) program_fault("lzma_lzma_preset failed");
    lzma.dict_size = static_cast<std::uint32_t>(stretch_dictionary(*folder.lzma2_props, run));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    struct End {
        lzma_stream& z;
        ~End() { lzma_end(&z); }
    } end{z};
    if (const lzma_ret r = lzma_raw_decoder(&z, filters); r != LZMA_OK)
        return record(LauncherError::other(fmt::format("7z extract: Decompression failed({})", static_cast<int>(r))));

    std::vector<std::uint8_t> in(1 << 20), out(1 << 20);
    std::uint64_t read_at = run.packed_offset, in_left = run.packed_size;
    bool marker_given = false;

    std::optional<FileWriter> file;
    std::uint64_t done = 0;  // of the current piece
    std::uint32_t crc = 0;
    const auto begin = [&](const StretchPiece& piece) {
        if (failure.beyond(piece.job->index)) return false;
        auto opened = FileWriter::create(writer, piece.job->entry.components, piece.job->entry.name,
                                         {.open = FileWriteOptions::Open::Keep,
                                          .mode = kFileMode,
                                          .start = piece.at,
                                          .expected_end = piece.at + piece.length,
                                          .space = &space});
        if (!opened) {
            record(sevenz_write_error(opened.error()));
            return false;
        }
        file.emplace(std::move(*opened));
        done = 0;
        crc = 0;
        return true;
    };
    const auto finish = [&](const StretchPiece& piece) {
        // Whatever stood in the file's place beyond its size goes, as a truncation would.
        auto ended = piece.last ? file->cut_here() : Status{};
        if (ended) ended = file->finish();
        file.reset();
        if (!ended) {
            record(sevenz_write_error(ended.error()));
            return false;
        }
        StretchedFile& state = files[piece.file];
        state.crcs[piece.part] = crc;
        if (state.left.fetch_sub(1) != 1) return true;
        const auto& expected = state.crc;
        if (!expected) return true;
        uLong whole = state.crcs[0];
        for (std::size_t i = 1; i < state.crcs.size(); ++i)
            whole = crc32_combine(whole, state.crcs[i], static_cast<z_off_t>(state.lengths[i]));
        if (whole != *expected) {
            failure.record({piece.job->index, LauncherError::other(fmt::format("7z extract: 7-Zip bad CRC: 0x{:x} should be 0x{:x}",
                                                                              whole, *expected))});
            return false;
        }
        return true;
    };
    // Ends the pieces that are full and opens the next one; false to stop.
    const auto advance = [&] {
        for (;;) {
            if (p == pieces.size()) return true;
            if (!file && !begin(pieces[p])) return false;
            if (done < pieces[p].length) return true;
            if (!finish(pieces[p])) return false;
            ++p;
        }
    };
    const auto take = [&](const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (!advance()) return false;
            if (p == pieces.size()) return false;  // past this stretch's last entry to write
            const StretchPiece& piece = pieces[p];
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.length - done));
            if (auto w = file->write({reinterpret_cast<const char*>(data), n}); !w) {
                record(sevenz_write_error(w.error()));
                return false;
            }
            // Carry-less-multiply CRC: several times faster than zlib's table-driven one.
            crc = crc32_gzip_refl(crc, data, n);
            done += n;
            data += n;
            size -= n;
        }
        return true;
    };

    for (;;) {
        if (z.avail_in == 0 && !marker_given) {
            std::size_t n = 0;
            if (in_left > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), in_left));
                if (!platform::read_exact_at(archive.get(), in.data(), n, read_at)) {
                    const int err = errno;
                    return record(LauncherError::other(fmt::format(
                        "7z extract: {}", err ? LauncherError::io_errno(err).display() : std::string("truncated archive"))));
                }
                read_at += n;
                in_left -= n;
            } else {
                in[0] = 0x00;  // the stretch ends where the next dictionary reset began
                n = 1;
                marker_given = true;
            }
            z.next_in = in.data();
            z.avail_in = n;
        }
        z.next_out = out.data();
        z.avail_out = out.size();
        const lzma_ret r = lzma_code(&z, marker_given ? LZMA_FINISH : LZMA_RUN);
        const std::size_t produced = out.size() - z.avail_out;
        if (produced > 0 && !take(out.data(), produced)) return;
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) return record(LauncherError::other(fmt::format("7z extract: Decompression failed({})", static_cast<int>(r))));
    }
    if (!advance()) return;
    if (p != pieces.size() || z.total_out != run.unpacked_size)
        record(LauncherError::other("7z extract: damaged archive (a stream's size differs from its header's)"));
}

Status extract_7z_side_by_side(const fs::path& archive_path, const WriteFolder& writer, SpaceGuard& space,
                               const SevenZipLayout& layout, std::vector<SevenZipUnit> units, unsigned workers,
                               const ExtractOptions& options) {
    std::vector<SevenZipJob> jobs;
    std::optional<IndexedError> refused;
    auto plan = plan_7z(archive_path, writer, layout, jobs, refused);
    if (!plan) return fail(std::move(plan).error());
    if (*plan == Plan::InOrder) return extract_7z_in_order(archive_path, writer, space);

    std::vector<std::size_t> unit_of_folder(layout.folders.size(), 0);
    for (std::size_t u = 0; u < units.size(); ++u)
        for (std::size_t f = units[u].first_folder; f < units[u].end_folder; ++f)
            unit_of_folder[f] = units[u].run ? SIZE_MAX : u;
    std::vector<const SevenZipJob*> job_at;
    for (auto& job : jobs) {
        job.unit = unit_of_folder[layout.files[job.index].folder];
        if (job.unit != SIZE_MAX) {
            auto& unit = units[job.unit];
            unit.first_entry = std::min(unit.first_entry, job.index);
            unit.last_entry = std::max(unit.last_entry, job.index);
        }
        if (job_at.size() <= job.index) job_at.resize(job.index + 1, nullptr);
        job_at[job.index] = &job;
    }
    StretchPieces stretched = plan_stretch_pieces(layout, jobs, units);
    std::vector<std::size_t> order;
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].first_entry != SIZE_MAX) order.push_back(u);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return units[x].bytes > units[y].bytes; });

    std::atomic<std::size_t> next{0};
    FirstFailure failure;
    if (refused) failure.record(std::move(*refused));
    auto record = [&](std::size_t index, LauncherError error) { failure.record({index, std::move(error)}); };
    auto run_stretch = [&](const SevenZipUnit& unit, std::vector<StretchPiece>& pieces) {
        if (options.on_stretch) options.on_stretch();
        decode_stretch(archive_path, layout.folders[unit.first_folder], *unit.run, pieces, stretched.files, writer, space,
                       failure);
    };
    // Each unit gets a reader of its own: it passes over the entries before its folders
    // without unpacking them, writes its own, and stops after the last.
    auto run_unit = [&](const SevenZipUnit& unit, std::size_t u) {
        Fd fd;
        auto reader = open_7z_reader(archive_path, fd);
        if (!reader) return record(unit.first_entry, std::move(reader).error());
        archive* a = reader->get();
        if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return record(unit.first_entry, sevenz_error(a));
        for (std::size_t index = 0; index <= unit.last_entry; ++index) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF || (r < ARCHIVE_WARN && index >= unit.first_entry))
                return record(std::max(index, unit.first_entry),
                              r == ARCHIVE_EOF ? LauncherError::other("7z extract: damaged archive (the entry list changed while it was read)")
                                               : sevenz_error(a));
            if (r < ARCHIVE_WARN) return record(unit.first_entry, sevenz_error(a));
            const SevenZipJob* job = index < job_at.size() ? job_at[index] : nullptr;
            if (!job || job->unit != u) continue;
            if (failure.beyond(index)) return;
            if (entry_name(entry) != job->entry.name)
                return record(index, LauncherError::other("7z extract: damaged archive (the entry list changed while it was read)"));
            if (auto written = write_7z_file(a, writer, job->entry, space); !written) return record(index, std::move(written).error());
        }
    };
    auto work = [&] {
        ScopedUtf8Ctype utf8;
        for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
            const std::size_t u = order[k];
            if (failure.beyond(units[u].first_entry)) continue;
            if (!utf8.active()) {
                record(units[u].first_entry, LauncherError::other("7z extract: no UTF-8 locale to convert entry names with"));
                continue;
            }
            if (units[u].run) run_stretch(units[u], stretched.pieces[u]);
            else run_unit(units[u], u);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < std::min<std::size_t>(workers, order.size()); ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads there are share the units
        }
    }
    work();
    for (auto& t : threads) t.join();
    if (auto first = failure.take()) return fail(std::move(first->error));
    return {};
}

}  // namespace

Status extract_7z(const fs::path& archive_path, const fs::path& dest, const ExtractOptions& options) {
    auto writer = WriteFolder::open(dest);
    if (!writer) return fail(std::move(writer).error());
    // 7z stores names as UTF-16; libarchive converts them through the thread's locale.
    ScopedUtf8Ctype utf8;
    if (!utf8.active()) return fail(LauncherError::other("7z extract: no UTF-8 locale to convert entry names with"));
    SpaceGuard space(dest, options.disk_space, "extract");
    std::optional<SevenZipLayout> layout;
    std::optional<SplitPlan> split;
    {
        auto fd = platform::open_for_read(archive_path);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        const FdSource source(fd->get());
        auto read = read_7z_layout(source);
        if (!read) return fail(LauncherError::other(fmt::format("7z extract: {}", read.error())));
        layout = std::move(*read);
        if (layout) split = plan_7z_split(source, *layout, options);
    }
    if (split) {
        QH_TRY(extract_7z_side_by_side(archive_path, *writer, space, *layout, std::move(split->units), split->workers, options));
        return validate_extracted_tree(dest, dest);
    }
    const unsigned workers = layout ? sevenz_worker_count(options, *layout) : 1;
    std::vector<SevenZipUnit> units = workers > 1 ? plan_7z_units(*layout, workers) : std::vector<SevenZipUnit>{};
    if (units.size() < 2) {
        QH_TRY(extract_7z_in_order(archive_path, *writer, space));
        return validate_extracted_tree(dest, dest);
    }
    QH_TRY(extract_7z_side_by_side(archive_path, *writer, space, *layout, units, workers, options));
    return validate_extracted_tree(dest, dest);
}

Status extract_archive(const fs::path& archive_path, const fs::path& dest, std::string_view client_exe,
                       const ExtractOptions& options) {
    unsigned char head[6] = {};
    std::size_t got = 0;
    {
        auto fd = platform::open_for_read(archive_path);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        auto n = platform::read_some(fd->get(), head, sizeof head);
        if (!n) return fail(LauncherError::io_errno(n.error()));
        got = *n;
    }
    if (got < 6)
        return fail(LauncherError::other(fmt::format("archive too small to identify format ({} bytes)", got)));
    static constexpr unsigned char k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    if (std::memcmp(head, k7z, 6) == 0) {
        QH_TRY(extract_7z(archive_path, dest, options));
    } else if (head[0] == 0x50 && head[1] == 0x4B) {
        QH_TRY(extract_zip(archive_path, dest, options));
    } else {
        return fail(LauncherError::other(fmt::format(
            "unknown archive format (header: [{:02X}, {:02X}, {:02X}, {:02X}, {:02X}, {:02X}]) — expected zip (50 4B …) "
            "or 7z (37 7A BC AF 27 1C)",
            head[0], head[1], head[2], head[3], head[4], head[5])));
    }
    auto exe = require_client_exe(dest, client_exe);
    if (!exe) return fail(std::move(exe).error());
    return {};
}

Status validate_extracted_tree(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(LauncherError::io(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(LauncherError::io(ec));
        const fs::path& path = it->path();
        auto [mismatch, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        if (mismatch != root.end()) return fail(LauncherError::other("extract path escaped root: prefix not found"));
        const std::string rel = path.lexically_relative(root).generic_string();
        if (auto ok = validate_relative_path(rel); !ok)
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", rel, ok.error())));
        const auto st = it->symlink_status(ec);
        if (ec) return fail(LauncherError::io(ec));
        if (fs::is_directory(st)) QH_TRY(validate_extracted_tree(root, path));
    }
    if (ec) return fail(LauncherError::io(ec));
    return {};
}

Result<fs::path> require_client_exe(const fs::path& root, std::string_view relative) {
    const fs::path joined = join_relative(root, relative);
    if (!platform::file_stat(joined, true)) return fail(LauncherError::missing_client_exe(std::string(relative)));
    return joined;
}

}  // namespace qh
