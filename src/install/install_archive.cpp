#include "install/install_archive.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/url.hpp"
#include "net/downloader.hpp"
#include "archive/extractor.hpp"
#include "archive/index_size.hpp"
#include "install/record.hpp"
#include "install/staged.hpp"
#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "platform/read_file.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/file_writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoadTarget = QH_TARGET("install::atomic");
// One TLS stream is bound by one core's decryption; a few in parallel fill a fast link.
constexpr unsigned kArchiveConnections = 4;

bool exists_by_metadata(const fs::path& p) { return platform::file_stat(p, true).has_value(); }

std::optional<std::uint64_t> file_length(const fs::path& p) {
    const auto st = platform::file_stat(p, true);
    if (!st) return std::nullopt;
    return st->size;
}

// The unbounded channel between the download task and the install task.
class ProgressQueue {
public:
    void push(const DownloadProgress& p) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(p);
        }
        cv_.notify_one();
    }
    void close(Result<DownloadOutcome> result) {
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            closed_ = true;
        }
        cv_.notify_one();
    }
    // The next report, or none once the channel has closed and is drained.
    std::optional<DownloadProgress> next() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        auto p = items_.front();
        items_.pop_front();
        return p;
    }
    Result<DownloadOutcome> result() {
        std::lock_guard lock(mutex_);
        return *result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DownloadProgress> items_;
    bool closed_ = false;
    std::optional<Result<DownloadOutcome>> result_;
};

// A part of this version's archive under a digest the manifest no longer names, with its
// sidecars: it can never become this archive, and a large one would hold the disk for days.
// Names are "<version>-<16 hex digits>.archive.part" and its ".meta" and ".pieces".
void remove_stale_parts(const fs::path& downloads, const std::string& version_stem, std::string_view digest16) {
    auto folder = platform::Folder::open(downloads, true);
    if (!folder) return;
    auto names = folder->names();
    if (!names) return;
    const std::string head = version_stem + "-";
    for (const auto& name : *names) {
        if (!name.starts_with(head)) continue;
        std::string_view rest = std::string_view(name).substr(head.size());
        if (rest.size() < 16 || rest.substr(0, 16) == digest16) continue;
        if (!std::all_of(rest.begin(), rest.begin() + 16, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        rest.remove_prefix(16);
        if (rest != ".archive.part" && rest != ".archive.part.meta" && rest != ".archive.part.pieces") continue;
        const auto st = folder->entry(name);
        if (!st || st->kind != platform::FileKind::Regular) continue;
        QH_INFO(kRoadTarget, "removing a partial download of an earlier build of this version",
                log::display("path", folder->path() / name));
        (void)platform::remove_path(folder->via(name));
    }
}

// The archive and what it unpacks to must fit, with the margin, before its first byte
// is fetched: the host's copy of its index says how much that is. Without an index to read
// (a host that serves no ranges, an index this reader does not know) the download and the
// extraction keep their own checks; a host that refuses the index's request (an error status)
// fails the install as it would have failed the download.
Status check_room_to_install(const ArchiveJob& job, const std::string& url, std::uint64_t size) {
    QH_TRY_ASSIGN(const auto unpacked, unpacked_size_from_index(size, http_range_fetch(job.http, url, &job.cancel)));
    if (!unpacked) return {};
    platform::SpaceGuard space(downloads_dir(job.root), job.options.disk_space, "download and extract");
    const std::uint64_t need = *unpacked > UINT64_MAX - size ? UINT64_MAX : size + *unpacked;
    return space.require(need, *job.artifact.file);
}

// Freeing a large file's blocks takes a while; the name goes now, the blocks when the last
// descriptor closes, which happens on the blocking pool.
void remove_off_the_path(const fs::path& file) {
    auto held = platform::open_for_read(file);
    (void)platform::remove_path(file);
    if (!held) return;
    rt::post_blocking([fd = std::make_shared<platform::Fd>(std::move(*held))] { fd->reset(); });
}

// Where this build of the version lives in downloads: "<version>-<16 hex digits>.archive",
// grown as ".archive.part" with its sidecars.
struct ArchivePlace {
    std::string version_stem;
    fs::path archive;
    fs::path part;
};

ArchivePlace archive_place(const ArchiveJob& job) {
    const std::string version_stem = sanitize_component(job.version);
    const std::string stem = fmt::format("{}-{}", version_stem, job.artifact.sha256->substr(0, 16));
    const fs::path downloads = downloads_dir(job.root);
    return {version_stem, downloads / fmt::format("{}.archive", stem), downloads / fmt::format("{}.archive.part", stem)};
}

enum class KeptArchive { Reused, None };

// An archive kept from an earlier attempt is used when its digest still matches, and removed
// otherwise.
KeptArchive reuse_kept_archive(const ArchiveJob& job, const fs::path& archive) {
    if (!exists_by_metadata(archive)) return KeptArchive::None;
    send_install_event(job.events, InstallEvent::verifying());
    auto digest = sha256_file(archive);
    if (digest && *digest == *job.artifact.sha256) {
        QH_INFO(kRoadTarget, "reusing cached archive (hash matches)", log::str("version", job.version));
        const std::uint64_t size = *job.artifact.size_bytes;
        send_install_event(job.events, InstallEvent::downloading(size, size));
        return KeptArchive::Reused;
    }
    (void)platform::remove_path(archive);
    return KeptArchive::None;
}

// Runs on its own task: the download into the part, its reports and its result on the queue.
void run_download_task(const std::shared_ptr<ProgressQueue>& queue, const ArchiveJob& job, const std::string& url,
                       const fs::path& part) {
    auto space = std::make_shared<platform::SpaceGuard>(downloads_dir(job.root), job.options.disk_space, "download");
    rt::spawn([queue, space, http = &job.http, url, part, cancel = job.cancel, stall = job.options.stall_timeout,
               size = *job.artifact.size_bytes, sha = *job.artifact.sha256]() {
        try {
            auto r = download_resumable(
                *http, url, part, cancel,
                [&](std::uint64_t d, std::optional<std::uint64_t> t) { queue->push({d, t}); },
                DownloadOptions{.hash = true,
                                .stall_timeout = stall,
                                .max_bytes = size,
                                .connections = kArchiveConnections,
                                .expected_sha256 = sha,
                                .space = space.get()});
            queue->close(std::move(r));
        } catch (const std::exception& e) {
            queue->close(fail(LauncherError::other(fmt::format("download task panicked: {}", e.what()))));
        } catch (...) {
            queue->close(fail(LauncherError::other("download task panicked: unknown failure")));
        }
    });
}

// The download's reports become downloading events, at most one per progress interval,
// until the task closes the queue.
void relay_download_progress(ProgressQueue& queue, const ArchiveJob& job) {
    auto noted = std::chrono::steady_clock::now();
    while (auto p = queue.next()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - noted >= job.options.progress_interval) {
            noted = now;
            send_install_event(job.events, InstallEvent::downloading(p->downloaded, p->total));
        }
    }
}

// Fetches the archive into its part, resuming what an earlier attempt left, and hands back
// the download's outcome with the digest taken as the bytes were written.
Result<DownloadOutcome> download_archive(const ArchiveJob& job, const ArchivePlace& place, const std::string& url) {
    const std::uint64_t size = *job.artifact.size_bytes;
    remove_stale_parts(downloads_dir(job.root), place.version_stem, std::string_view(*job.artifact.sha256).substr(0, 16));
    const auto partial = resumable_length(place.part);
    if (partial > 0) send_install_event(job.events, InstallEvent::resumed(partial));
    send_install_event(job.events, InstallEvent::downloading(partial, size));
    // Before the first byte; a resume asks for its holes alone, and its download keeps the margin.
    if (partial == 0) QH_TRY(check_room_to_install(job, url, size));

    auto queue = std::make_shared<ProgressQueue>();
    run_download_task(queue, job, url, place.part);
    relay_download_progress(*queue, job);
    QH_TRY_ASSIGN(auto outcome, queue->result());
    if (outcome.resumed)
        QH_INFO(kRoadTarget, "archive download resumed", log::str("version", job.version),
                log::num("resumed_from", outcome.resumed_from));
    send_install_event(job.events, InstallEvent::downloading(file_length(place.part).value_or(0), size));
    return outcome;
}

// The finished part becomes the archive, which must carry the manifest's digest. The digest
// was taken while the bytes were written: the archive is not read again.
Status accept_download(const ArchiveJob& job, const ArchivePlace& place, const DownloadOutcome& outcome) {
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
    if (const int err = platform::rename_path(place.part, place.archive); err != 0) return fail(LauncherError::io_errno(err));
    remove_download_sidecar(place.part);

    send_install_event(job.events, InstallEvent::verifying());
    const std::string& expected = *job.artifact.sha256;
    const std::string& actual = *outcome.sha256;
    if (actual != expected) {
        (void)platform::remove_path(place.archive);
        remove_download_sidecar(place.part);
        return fail(LauncherError::integrity_failed(expected, actual));
    }
    return {};
}

// The extracting events count bytes written when the archive tells how many it holds, so
// the bar moves through a long extraction, even one of a single large entry; otherwise the
// extraction is one step.
ExtractCount extraction_count(const fs::path& archive) {
    const std::uint64_t bytes = extracted_bytes(archive).value_or(0);
    return bytes > 0 ? ExtractCount::bytes(0, bytes) : ExtractCount::whole(0);
}

// Unpacks the archive into a staging folder and commits it; the record lists every extracted
// file with the size and digest it was written with.
Status extract_and_commit(const ArchiveJob& job, const fs::path& archive, const std::string& url) {
    const auto& a = job.artifact;
    std::vector<PackageFile> extracted;
    StagedInstall staged{job.root, job.version, *a.sha256, url, a.client_exe, a.server_exe};
    staged.extracted = &extracted;
    staged.extraction = extraction_count(archive);
    ExtractOptions extract_options;
    extract_options.disk_space = job.options.disk_space;
    if (staged.extraction.unit == ExtractUnit::Bytes) {
        const std::uint64_t bytes = staged.extraction.total;
        extract_options.progress_interval = job.options.progress_interval;
        extract_options.on_progress = [&job, bytes](std::uint64_t done) {
            send_install_event(job.events, InstallEvent::extracting(ExtractCount::bytes(std::min(done, bytes), bytes)));
        };
    }
    return finish_staged_install(std::move(staged), job.events, "extract",
                                 [&](const fs::path& staging, const std::vector<PackageFile>&) -> Status {
                                     std::vector<ExtractedFile> written;
                                     extract_options.written = &written;
                                     QH_TRY(extract_archive(archive, staging, a.client_exe, extract_options));
                                     extracted.reserve(written.size());
                                     for (auto& w : written) {
                                         // The commit writes the record over an entry of its name.
                                         if (w.path == ".install.json") continue;
                                         extracted.push_back({std::move(w.path), w.size, std::move(w.sha256)});
                                     }
                                     return {};
                                 });
}

// The disk had no room to unpack a verified archive: the archive stays for the next attempt,
// and the answer says where it is and how large.
LauncherError archive_kept_for_next_attempt(const LauncherError& lack, const fs::path& archive) {
    const auto length = file_length(archive).value_or(0);
    return LauncherError::io_message(fmt::format("{}; the verified archive ({} MiB) stays at {}", lack.text(),
                                                 (length + (1 << 20) - 1) >> 20, archive.string()))
        .because(ErrorCause::NoDiskSpace);
}

Status install_archive_locked(const ArchiveJob& job) {
    send_install_event(job.events, InstallEvent::queued());
    if (already_installed(job.root, job.version)) {
        send_install_event(job.events, InstallEvent::done());
        return {};
    }

    const ArchivePlace place = archive_place(job);
    QH_TRY_ASSIGN(const Url url, job.base_url.join(*job.artifact.file));
    if (reuse_kept_archive(job, place.archive) == KeptArchive::None) {
        QH_TRY_ASSIGN(const auto outcome, download_archive(job, place, url.str()));
        QH_TRY(accept_download(job, place, outcome));
    }

    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
    if (auto installed = extract_and_commit(job, place.archive, url.str()); !installed) {
        const LauncherError& e = installed.error();
        if (e.kind() == ErrorKind::Io && e.cause() == ErrorCause::NoDiskSpace)
            return fail(archive_kept_for_next_attempt(e, place.archive));
        return installed;
    }

    remove_off_the_path(place.archive);
    QH_INFO(kRoadTarget, "install complete", log::str("version", job.version));
    send_install_event(job.events, InstallEvent::done());
    return {};
}

}  // namespace

Status install_archive(const ArchiveJob& job) {
    QH_TRY_ASSIGN(auto lock, try_hold_version(job.root, job.version, VersionWork::Install));
    auto result = install_archive_locked(job);
    release_lock_file(std::move(lock));
    return result;
}

}  // namespace qh
