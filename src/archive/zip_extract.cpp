// Zip extraction: the entry name rules, then the entries' files written side by side.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/extract_shared.hpp"
#include "archive/extractor.hpp"
#include "archive/zip_reader.hpp"
#include "data/independent_paths.hpp"
#include "data/paths.hpp"
#include "platform/cpus.hpp"
#include "platform/fd.hpp"
#include "rt/worker_group.hpp"

namespace qh {

using namespace extract_detail;

namespace {

using platform::Fd;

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

// A name for messages and the log: the raw bytes read as the archive's code page would be.
std::string shown_zip_name(const ZipEntry& e) {
    std::string out;
    ZipEntry plain = e;
    plain.flags &= static_cast<std::uint16_t>(~0x0800u);
    decode_zip_name(plain, out);
    return out;
}

// One file entry of a zip archive that passed every check, ready to be written.
struct ZipFileJob {
    std::size_t index;  // in central-directory order
    const ZipEntry* entry;
    std::string name;
    std::vector<std::string> components;
    std::uint64_t data_offset;
};

Status extract_zip_file(const WriteFolder& writer, int fd, const ZipFileJob& job, SpaceGuard& space, ExtractLog* log) {
    const std::string& name = job.name;
    QH_TRY_ASSIGN(auto out, EntryFile::create(writer, job.components, name, &space, job.entry->uncompressed_size, log));
    // Recorded modes and link marks are not applied: a link entry becomes a regular file
    // holding its stored target text.
    // The writer's failures name the file already; the reader's are given the entry's name.
    enum class Side { Reader, Writer } failed = Side::Reader;
    const auto sink = [&](std::string_view data) {
        auto wrote = out.out().write(data);
        if (!wrote) failed = Side::Writer;
        return wrote;
    };
    if (auto copied = copy_zip_entry(fd, *job.entry, job.data_offset, sink); !copied) {
        const auto& e = copied.error();
        if (e.kind() == ErrorKind::Io && failed == Side::Reader)
            return fail(LauncherError::io_message(fmt::format("zip entry '{}': {}", name, e.text())).because(e.cause()));
        return fail(std::move(copied).error());
    }
    return out.finish(job.index);
}

// Writes the jobs; the failure of the entry that comes first in the archive wins, as if they
// had been written one after another. The bytes are cut into one share per worker (largest
// entries first, each to the least loaded) and each share is written in archive order; the
// group's items are the jobs, in archive order. Sets `failed_at` to the failing job's index.
Status run_zip_jobs(const WriteFolder& writer, int fd, const std::vector<ZipFileJob>& jobs, SpaceGuard& space,
                    ExtractLog* log, std::size_t workers, std::size_t& failed_at) {
    workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(jobs.size(), 1));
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
    for (auto& share : shares) std::sort(share.begin(), share.end());
    // Each job is written by one worker only, so its mark needs no lock; read after the join.
    std::vector<char> job_failed(jobs.size(), 0);
    std::atomic<std::size_t> next_share{0};
    rt::WorkerGroup group(jobs.size(), 1, workers);
    Status done = group.run([&](rt::Worker& w) {
        // Fewer threads than shares (none could be had) leaves a worker more than one.
        for (std::size_t s; (s = next_share.fetch_add(1)) < shares.size();) {
            for (std::size_t j : shares[s]) {
                if (!w.wanted(j)) break;
                if (auto wrote = extract_zip_file(writer, fd, jobs[j], space, log); !wrote) {
                    job_failed[j] = 1;
                    w.failed(j, std::move(wrote).error());
                    break;
                }
            }
        }
    });
    if (!done) {
        // The group keeps the earliest failure, so the first marked job is the one it gives;
        // none marked means a worker threw, which ends the plan at its start.
        const auto it = std::find(job_failed.begin(), job_failed.end(), 1);
        failed_at = it == job_failed.end() ? 0 : jobs[static_cast<std::size_t>(it - job_failed.begin())].index;
    }
    return done;
}

std::size_t zip_worker_count(const ExtractOptions& options) {
    return options.zip_workers ? options.zip_workers : platform::usable_cpus(8);
}

Result<std::vector<ZipEntry>> read_zip_entries(int fd) {
    auto entries = read_zip_directory(fd);
    if (entries || entries.error().kind() == ErrorKind::Zip) return entries;
    return fail(LauncherError::zip(fmt::format("read central directory: {}", entries.error().display()))
                    .because(ErrorCause::DamagedArchive));
}

// What the entries ask for, in archive order: the files to write, the folders already made and
// the entries skipped (warned about once the writing is over), up to the first refused entry.
struct ZipPlan {
    std::vector<ZipFileJob> jobs;
    std::set<std::string> folder_entries;
    std::vector<std::pair<std::size_t, std::string>> skipped;
    std::optional<IndexedError> refused;
};

// One entry's part of the plan; a failure refuses the entry and ends the plan there.
Status plan_zip_entry(const WriteFolder& writer, int fd, std::size_t index, const ZipEntry& entry, ZipPlan& plan) {
    if (entry.encrypted())
        return fail(LauncherError::zip(fmt::format("entry '{}' is encrypted, which is not supported", shown_zip_name(entry)))
                        .because(ErrorCause::UnsupportedArchive));
    if (entry.method != 0 && entry.method != 8)
        return fail(LauncherError::zip(
            fmt::format("entry '{}': unsupported compression method {}", shown_zip_name(entry), entry.method))
                        .because(ErrorCause::UnsupportedArchive));
    auto data_offset = zip_entry_data_offset(fd, entry);
    if (!data_offset)
        return fail(LauncherError::zip(fmt::format("entry '{}': {}", shown_zip_name(entry), data_offset.error().display()))
                        .because(ErrorCause::DamagedArchive));
    // The whole stored name is tested: cut at a NUL it could name another entry's file.
    // Code-page names map only bytes from 0x80 to letters, so a control byte is a
    // control character in every reading.
    if (has_control_character(entry.raw_name)) {
        plan.skipped.emplace_back(index, shown_zip_name(entry));
        return {};
    }
    std::string name;
    if (!decode_zip_name(entry, name))
        return fail(LauncherError::zip(
            fmt::format("entry '{}': name is marked UTF-8 but is not valid UTF-8", shown_zip_name(entry)))
                        .because(ErrorCause::DamagedArchive));
    if (zip_name_escapes(name)) {
        plan.skipped.emplace_back(index, name);
        return {};
    }
    if (auto ok = validate_relative_path(name); !ok)
        return fail(LauncherError::other(fmt::format("unsafe zip entry path '{}': {}", name, ok.error())));
    auto components = relative_path_components(name);
    if (is_separator(name.back())) {
        QH_TRY(writer.folder(components, components.size()));
        plan.folder_entries.insert(joined_components(components, components.size()));
        return {};
    }
    if (components.empty()) return fail(LauncherError::other(fmt::format("unsafe zip entry path '{}': names no file", name)));
    plan.jobs.push_back(ZipFileJob{index, &entry, std::move(name), std::move(components), *data_offset});
    return {};
}

// Every entry is checked, and every folder made, in archive order first; the first entry that
// fails a check ends the plan, and only the files before it are written.
ZipPlan plan_zip(const WriteFolder& writer, int fd, const std::vector<ZipEntry>& entries) {
    ZipPlan plan;
    for (std::size_t index = 0; index < entries.size(); ++index)
        if (auto planned = plan_zip_entry(writer, fd, index, entries[index], plan); !planned) {
            plan.refused = IndexedError{index, std::move(planned).error()};
            break;
        }
    return plan;
}

// Side by side, entries must not meet: two writing one file (the later one must win), or a
// file where another entry needs a folder (which of them fails would depend on timing).
std::size_t zip_writers_for(const ZipPlan& plan, const ExtractOptions& options) {
    std::vector<std::string> joined;
    joined.reserve(plan.jobs.size());
    for (const auto& job : plan.jobs) joined.push_back(joined_components(job.components, job.components.size()));
    const std::vector<std::string_view> paths(joined.begin(), joined.end());
    const std::vector<std::string_view> folders(plan.folder_entries.begin(), plan.folder_entries.end());
    return paths_independent(paths, folders) ? zip_worker_count(options) : 1;
}

}  // namespace

Status extract_zip(const fs::path& archive_path, const fs::path& dest, const ExtractOptions& options) {
    QH_TRY_ASSIGN(auto writer, WriteFolder::open(dest));
    auto opened = platform::open_for_read(archive_path);
    if (!opened) return fail(LauncherError::io_errno(opened.error()));
    const Fd fd = std::move(*opened);
    QH_TRY_ASSIGN(const auto entries, read_zip_entries(fd.get()));
    SpaceGuard space(dest, options.disk_space, "extract");
    ZipPlan plan = plan_zip(writer, fd.get(), entries);

    ExtractLog log(options);
    std::optional<IndexedError> failed = std::move(plan.refused);
    std::size_t failed_at = 0;
    if (auto wrote = run_zip_jobs(writer, fd.get(), plan.jobs, space, &log, zip_writers_for(plan, options), failed_at); !wrote)
        failed = IndexedError{failed_at, std::move(wrote).error()};
    for (const auto& [index, name] : plan.skipped) {
        if (failed && index > failed->index) break;
        QH_WARN(kTarget, fmt::format("skipping zip entry with unsafe name: {}", name));
    }
    if (failed) return fail(std::move(failed->error));
    log.finish();
    return {};
}

std::optional<std::uint64_t> extract_detail::zip_extracted_bytes(const fs::path& archive_path) {
    auto opened = platform::open_for_read(archive_path);
    if (!opened) return std::nullopt;
    auto entries = read_zip_directory(opened->get());
    if (!entries) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& e : *entries)
        if (!e.raw_name.empty() && !is_separator(e.raw_name.back())) total += e.uncompressed_size;
    return total;
}

}  // namespace qh
