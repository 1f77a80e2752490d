#include "install/archive_road.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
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
    auto unpacked = unpacked_size_from_index(size, http_range_fetch(job.http, url, &job.cancel));
    if (!unpacked) return fail(std::move(unpacked).error());
    if (!*unpacked) return {};
    platform::SpaceGuard space(downloads_dir(job.root), job.options.disk_space, "download and extract");
    const std::uint64_t need = **unpacked > UINT64_MAX - size ? UINT64_MAX : size + **unpacked;
    return space.require(need, *job.artifact.file);
}

// The disk had no room to unpack a verified archive: the archive stays for the next attempt,
// and the answer says where it is and how large.
bool lacked_space(const LauncherError& e) {
    return e.kind() == ErrorKind::Io && (e.text().starts_with("not enough disk space") ||
                                          e.text().find(std::strerror(ENOSPC)) != std::string::npos);
}

// Freeing a large file's blocks takes a while; the name goes now, the blocks when the last
// descriptor closes, which happens on the blocking pool.
void remove_off_the_path(const fs::path& file) {
    auto held = platform::open_for_read(file);
    (void)platform::remove_path(file);
    if (!held) return;
    rt::post_blocking([fd = std::make_shared<platform::Fd>(std::move(*held))] { fd->reset(); });
}

Status archive_road_locked(const ArchiveJob& job) {
    const auto& a = job.artifact;
    const std::string& sha = *a.sha256;
    const std::uint64_t size = *a.size_bytes;
    send_install_event(job.events, InstallEvent::queued());

    if (already_installed(job.root, job.version)) {
        send_install_event(job.events, InstallEvent::done());
        return {};
    }

    const std::string stem = fmt::format("{}-{}", sanitize_component(job.version), sha.substr(0, 16));
    const fs::path archive = downloads_dir(job.root) / fmt::format("{}.archive", stem);
    const fs::path part = downloads_dir(job.root) / fmt::format("{}.archive.part", stem);
    auto url = job.base_url.join(*a.file);
    if (!url) return fail(std::move(url).error());

    bool have_archive = false;
    if (exists_by_metadata(archive)) {
        send_install_event(job.events, InstallEvent::verifying());
        auto digest = sha256_file(archive);
        if (digest && *digest == sha) {
            QH_INFO(kRoadTarget, "reusing cached archive (hash matches)", log::str("version", job.version));
            send_install_event(job.events, InstallEvent::downloading(size, size));
            have_archive = true;
        } else {
            (void)platform::remove_path(archive);
        }
    }

    if (!have_archive) {
        remove_stale_parts(downloads_dir(job.root), sanitize_component(job.version), std::string_view(sha).substr(0, 16));
        const auto partial = resumable_length(part);
        if (partial > 0) send_install_event(job.events, InstallEvent::resumed(partial));
        send_install_event(job.events, InstallEvent::downloading(partial, size));
        // Before the first byte; a resume asks for its holes alone, and its download keeps the margin.
        if (partial == 0) QH_TRY(check_room_to_install(job, url->str(), size));

        auto queue = std::make_shared<ProgressQueue>();
        auto space = std::make_shared<platform::SpaceGuard>(downloads_dir(job.root), job.options.disk_space, "download");
        rt::spawn([queue, space, http = &job.http, url = url->str(), part, cancel = job.cancel,
                   stall = job.options.stall_timeout, size, sha]() {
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
        auto noted = std::chrono::steady_clock::now();
        while (auto p = queue->next()) {
            const auto now = std::chrono::steady_clock::now();
            if (now - noted >= job.options.progress_interval) {
                noted = now;
                send_install_event(job.events, InstallEvent::downloading(p->downloaded, p->total));
            }
        }
        auto outcome = queue->result();
        if (!outcome) return fail(std::move(outcome).error());
        if (outcome->resumed)
            QH_INFO(kRoadTarget, "archive download resumed", log::str("version", job.version),
                    log::num("resumed_from", outcome->resumed_from));
        send_install_event(job.events, InstallEvent::downloading(file_length(part).value_or(0), size));
        if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
        if (const int err = platform::rename_path(part, archive); err != 0) return fail(LauncherError::io_errno(err));
        remove_download_sidecar(part);

        // The digest was taken while the bytes were written: the archive is not read again.
        send_install_event(job.events, InstallEvent::verifying());
        const std::string& actual = *outcome->sha256;
        if (actual != sha) {
            (void)platform::remove_path(archive);
            remove_download_sidecar(part);
            return fail(LauncherError::integrity_failed(sha, actual));
        }
    }

    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
    // The record lists every extracted file with the size and digest it was written with.
    std::vector<PackageFile> extracted;
    StagedInstall staged{job.root, job.version, sha, url->str(), a.client_exe, a.server_exe};
    staged.extracted = &extracted;
    // The extracting events count bytes written when the archive tells how many it holds, so
    // the bar moves through a long extraction, even one of a single large entry.
    const std::uint64_t bytes = extracted_bytes(archive).value_or(0);
    if (bytes > 0) staged.steps = bytes;
    ExtractOptions extract_options;
    extract_options.disk_space = job.options.disk_space;
    if (bytes > 0) {
        extract_options.progress_interval = job.options.progress_interval;
        extract_options.on_progress = [&](std::uint64_t done) {
            send_install_event(job.events, InstallEvent::extracting(std::min(done, bytes), bytes));
        };
    }
    auto installed = finish_staged_install(std::move(staged), job.events, "extract",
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
    if (!installed) {
        if (!lacked_space(installed.error())) return installed;
        const auto length = file_length(archive).value_or(0);
        return fail(LauncherError::io_message(fmt::format("{}; the verified archive ({} MiB) stays at {}",
                                                          installed.error().text(), (length + (1 << 20) - 1) >> 20,
                                                          archive.string())));
    }

    remove_off_the_path(archive);
    QH_INFO(kRoadTarget, "install complete", log::str("version", job.version));
    send_install_event(job.events, InstallEvent::done());
    return {};
}

}  // namespace

Status archive_road(const ArchiveJob& job) {
    auto lock = try_hold_version(job.root, job.version, VersionWork::Install);
    if (!lock) return fail(std::move(lock).error());
    auto result = archive_road_locked(job);
    release_lock_file(std::move(*lock));
    return result;
}

}  // namespace qh
