// 7z extraction side by side: runs of folders, each on a libarchive reader of its own, and
// the stretches of split LZMA2 folders, after every entry was checked in archive order.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/sevenz_parts.hpp"
#include "data/independent_paths.hpp"
#include "platform/cpus.hpp"
#include "platform/utf8_locale.hpp"
#include "rt/worker_group.hpp"

namespace qh::extract_detail {
namespace fs = std::filesystem;

namespace {

using platform::Fd;

LauncherError entry_list_changed() {
    return LauncherError::other("7z extract: damaged archive (the entry list changed while it was read)")
        .because(ErrorCause::DamagedArchive);
}

enum class Plan { Ready, InOrder };

// Checks every entry in archive order and makes the folders and empty files; the first
// entry that fails a check ends the plan. InOrder when the reader's listing does not match
// the layout, or entries would meet.
Result<Plan> plan_7z(const fs::path& archive_path, const WriteFolder& writer, ExtractLog* log, const SevenZipLayout& layout,
                     std::vector<SevenZipJob>& jobs, std::optional<IndexedError>& refused) {
    Fd fd;
    QH_TRY_ASSIGN(auto reader, open_7z_reader(archive_path, fd));
    archive* a = reader.get();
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
            auto out = EntryFile::create(writer, e->components, e->name, nullptr, 0, log);
            if (auto made = out ? out->finish(index) : fail(std::move(out).error()); !made) {
                refused = IndexedError{index, sevenz_write_error(made.error())};
                break;
            }
            empty_files.push_back(std::move(*e));
        }
    }
    if (!refused && index != layout.files.size()) return Plan::InOrder;
    std::vector<std::string> joined;
    joined.reserve(jobs.size() + empty_files.size());
    for (const auto& j : jobs) joined.push_back(joined_components(j.entry.components, j.entry.components.size()));
    for (const auto& e : empty_files) joined.push_back(joined_components(e.components, e.components.size()));
    const std::vector<std::string_view> paths(joined.begin(), joined.end());
    const std::vector<std::string_view> folder_paths(folders.begin(), folders.end());
    if (!paths_independent(paths, folder_paths)) return Plan::InOrder;
    return Plan::Ready;
}

}  // namespace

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

unsigned sevenz_worker_count(const ExtractOptions& options, const SevenZipLayout& layout) {
    constexpr std::uint64_t kBudget = 40ull << 20;
    constexpr std::uint64_t kPerReader = 2ull << 20;  // read block and buffers
    if (options.sevenz_workers) return options.sevenz_workers;
    std::uint64_t largest = 0;
    for (const auto& f : layout.folders) largest = std::max(largest, f.decoder_memory);
    if (largest >= kBudget) return 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(platform::usable_cpus(8), kBudget / (largest + kPerReader)));
}

namespace {

// Gives each job its unit (SIZE_MAX for a stretched folder's file) and each unit the range of
// entries it writes; the jobs by entry index.
std::vector<const SevenZipJob*> assign_jobs_to_units(const SevenZipLayout& layout, std::vector<SevenZipUnit>& units,
                                                     std::vector<SevenZipJob>& jobs) {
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
    return job_at;
}

// The units that write anything, largest first.
std::vector<std::size_t> largest_units_first(const std::vector<SevenZipUnit>& units) {
    std::vector<std::size_t> order;
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].first_entry != SIZE_MAX) order.push_back(u);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return units[x].bytes > units[y].bytes; });
    return order;
}

// What the workers of one side-by-side extraction share.
struct SideBySide {
    const fs::path& archive_path;
    const WriteFolder& writer;
    SpaceGuard& space;
    ExtractLog* log;
    const std::vector<const SevenZipJob*>& job_at;
};

// A unit on a reader of its own: it passes over the entries before its folders without
// unpacking them, writes its own, and stops after the last.
void read_unit(const SideBySide& run, rt::Worker& w, const SevenZipUnit& unit, std::size_t u) {
    Fd fd;
    auto reader = open_7z_reader(run.archive_path, fd);
    if (!reader) return w.failed(unit.first_entry, std::move(reader).error());
    archive* a = reader->get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return w.failed(unit.first_entry, sevenz_error(a));
    for (std::size_t index = 0; index <= unit.last_entry; ++index) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF || (r < ARCHIVE_WARN && index >= unit.first_entry))
            return w.failed(std::max(index, unit.first_entry), r == ARCHIVE_EOF ? entry_list_changed() : sevenz_error(a));
        if (r < ARCHIVE_WARN) return w.failed(unit.first_entry, sevenz_error(a));
        const SevenZipJob* job = index < run.job_at.size() ? run.job_at[index] : nullptr;
        if (!job || job->unit != u) continue;
        if (!w.wanted(index)) return;
        if (entry_name(entry) != job->entry.name) return w.failed(index, entry_list_changed());
        if (auto done = write_7z_file(a, run.writer, job->entry, index, run.space, run.log); !done)
            return w.failed(index, std::move(done).error());
    }
}

}  // namespace

Status extract_7z_side_by_side(const fs::path& archive_path, const WriteFolder& writer, SpaceGuard& space,
                               ExtractLog* log, const SevenZipLayout& layout, std::vector<SevenZipUnit> units, unsigned workers,
                               const ExtractOptions& options) {
    std::vector<SevenZipJob> jobs;
    std::optional<IndexedError> refused;
    QH_TRY_ASSIGN(auto plan, plan_7z(archive_path, writer, log, layout, jobs, refused));
    if (plan == Plan::InOrder) return extract_7z_in_order(archive_path, writer, space, log);

    const auto job_at = assign_jobs_to_units(layout, units, jobs);
    StretchPieces stretched = plan_stretch_pieces(layout, jobs, units);
    const auto order = largest_units_first(units);
    const SideBySide run{archive_path, writer, space, log, job_at};

    // The group's items are the archive's entries, so the failure it gives is the entry's that
    // comes first; the units go out largest first, from a counter of their own.
    std::atomic<std::size_t> next{0};
    // Every unit's entries come before the refused one, where the plan stopped.
    rt::WorkerGroup group(layout.files.size() + 1, 1, std::min<std::size_t>(workers, order.size()));
    QH_TRY(group.run([&](rt::Worker& w) {
        ScopedUtf8Ctype utf8;
        for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
            const std::size_t u = order[k];
            const SevenZipUnit& unit = units[u];
            if (!w.wanted(unit.first_entry)) continue;
            if (!utf8.active()) {
                w.failed(unit.first_entry, LauncherError::other("7z extract: no UTF-8 locale to convert entry names with"));
                continue;
            }
            if (!unit.run) {
                read_unit(run, w, unit, u);
                continue;
            }
            if (options.on_stretch) options.on_stretch();
            decode_stretch(archive_path, layout.folders[unit.first_folder], *unit.run, stretched.pieces[u], stretched.files,
                           writer, space, log, w);
        }
    }));
    if (refused) return fail(std::move(refused->error));
    return {};
}

}  // namespace qh::extract_detail
