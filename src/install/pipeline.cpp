/*
 * Takes a version from the cached manifest to an installed version folder and reports progress as
 * JSON events. install_version resolves the version and its platform artifact, registers a cancel
 * token under the version text, then runs the packaged or the archive road. The archive road holds
 * a lock file while it reuses or downloads the archive, checks its digest and hands extraction to
 * the staged install. The download runs as its own task and talks to the installing thread through
 * a queue, which must be closed before its result is read. The map of cancel tokens is shared
 * between calls and guarded by its mutex.
 */
#include "install/pipeline.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "data/app_config.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "net/downloader.hpp"
#include "archive/extractor.hpp"
#include "install/packaged.hpp"
#include "install/record.hpp"
#include "install/staged.hpp"
#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "platform/read_file.hpp"
#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCommandTarget = QH_TARGET("commands::install");
constexpr const char* kRoadTarget = QH_TARGET("install::atomic");
// One TLS stream is bound by one core's decryption; a few in parallel fill a fast link.
constexpr unsigned kArchiveConnections = 4;

bool exists_by_metadata(const fs::path& p) { return platform::file_stat(p, true).has_value(); }

// None when the file cannot be examined, so callers choose their own fallback; the archive road
// counts a missing part file as 0 bytes.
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
            // The lock ends before the notify, so the woken reader does not run straight into a
            // mutex that is still held.
            std::lock_guard lock(mutex_);
            items_.push_back(p);
        }
        cv_.notify_one();
    }
    void close(Result<DownloadOutcome> result) {
        {
            // Result and flag change under one lock. A reader that sees closed_ can therefore rely
            // on result_ being filled.
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            closed_ = true;
        }
        cv_.notify_one();
    }
    // The next report, or none once the channel has closed and is drained.
    std::optional<DownloadProgress> next() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and also a push or close that came before the
        // wait began, whose notification would otherwise be lost.
        cv_.wait(lock, [&] { return !items_.empty() || closed_; });
        // Empty at this point means closed. Reports queued before the close still come out first:
        // three pushes and a close give three reports, then none.
        if (items_.empty()) return std::nullopt;
        auto p = items_.front();
        items_.pop_front();
        return p;
    }
    // Call it after next() has returned none; before the close there is no value in result_ to
    // dereference. It hands out a copy, and the queue keeps its own.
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

// Borrowed references to the arguments and locals of install_version, valid for the length of that
// call. Whatever runs on another thread has to copy what it needs or be waited for.
struct ArchiveJob {
    const fs::path& root;
    const HttpClient& http;
    const Url& base_url;
    const std::string& version;
    const PlatformArtifact& artifact;
    const CancelToken& cancel;
    const InstallEventSink& events;
    const InstallOptions& options;
};

// Freeing a large file's blocks takes a while; the name goes now, the blocks when the last
// descriptor closes, which happens on a thread of its own.
void remove_off_the_path(const fs::path& file) {
    // Opened before the removal, because afterwards there is no name left to open. If the open
    // fails, the file is still removed, just without the detour through a thread.
    auto held = platform::open_for_read(file);
    std::error_code ignored;
    fs::remove(file, ignored);
    if (!held) return;
    try {
        std::thread([fd = std::move(*held)]() mutable { fd.reset(); }).detach();
    } catch (const std::system_error&) {
        // no thread to be had: the descriptor closes here
    }
}

// Runs with the version's install lock held. The artifact must have sha256, size_bytes and file
// set, as they are dereferenced unchecked; choose_install_kind answers Archive only when all three
// are there.
Status archive_road_locked(const ArchiveJob& job) {
    const auto& a = job.artifact;
    const std::string& sha = *a.sha256;
    const std::uint64_t size = *a.size_bytes;
    send_install_event(job.events, InstallEvent::queued());

    // Asked under the lock, so an install that finished before the lock was taken is noticed here
    // and ends as a success without any download.
    if (already_installed(job.root, job.version)) {
        send_install_event(job.events, InstallEvent::done());
        return {};
    }

    // Part of the digest goes into the name, so a new build under the same version text does not
    // pick up the old build's files. A digest starting 0123456789abcdef01 gives names ending in
    // -0123456789abcdef.archive and -0123456789abcdef.archive.part.
    const std::string stem = fmt::format("{}-{}", sanitize_component(job.version), sha.substr(0, 16));
    const fs::path archive = downloads_dir(job.root) / fmt::format("{}.archive", stem);
    const fs::path part = downloads_dir(job.root) / fmt::format("{}.archive.part", stem);
    // Resolved even when a cached archive is used, since the staged install below is given the URL
    // as well.
    auto url = job.base_url.join(*a.file);
    if (!url) return fail(std::move(url).error());

    bool have_archive = false;
    // A finished install deletes its archive, so one found here comes from a run that stopped
    // between the rename and the end, for instance by a cancel or a failed extraction. Its name
    // proves nothing about its content, hence the full hash.
    if (exists_by_metadata(archive)) {
        send_install_event(job.events, InstallEvent::verifying());
        auto digest = sha256_file(archive);
        if (digest && *digest == sha) {
            QH_INFO(kRoadTarget, "reusing cached archive (hash matches)", log::str("version", job.version));
            // Reports the full size as downloaded, so progress stands at its end although nothing
            // was fetched.
            send_install_event(job.events, InstallEvent::downloading(size, size));
            have_archive = true;
        } else {
            // A hash that could not be computed counts like a wrong one: the file goes and the
            // download starts over.
            std::error_code ignored;
            fs::remove(archive, ignored);
        }
    }

    if (!have_archive) {
        const auto partial = resumable_length(part);
        if (partial > 0) send_install_event(job.events, InstallEvent::resumed(partial));
        send_install_event(job.events, InstallEvent::downloading(partial, size));

        // Shared ownership, because the two sides end in no fixed order: the task may still be
        // inside close(), about to notify, when this function has already read the result and
        // returned.
        auto queue = std::make_shared<ProgressQueue>();
        // Strings, path and token are captured by value. The HTTP client is captured by address,
        // which holds because the loop below does not end before the task has closed the queue,
        // and by then the download has returned.
        rt::spawn([queue, http = &job.http, url = url->str(), part, cancel = job.cancel,
                   stall = job.options.stall_timeout, size, sha]() {
            // Each way out of the task has to close the queue. An exception that escaped without a
            // close would leave next() waiting forever.
            try {
                auto r = download_resumable(
                    *http, url, part, cancel,
                    [&](std::uint64_t d, std::optional<std::uint64_t> t) { queue->push({d, t}); },
                    DownloadOptions{.hash = true,
                                    .stall_timeout = stall,
                                    .max_bytes = size,
                                    .connections = kArchiveConnections,
                                    .expected_sha256 = sha});
                queue->close(std::move(r));
            } catch (const std::exception& e) {
                queue->close(fail(LauncherError::other(fmt::format("download task panicked: {}", e.what()))));
            } catch (...) {
                queue->close(fail(LauncherError::other("download task panicked: unknown failure")));
            }
        });
        // Starts at the current time because the opening progress event has just been sent. With a
        // 200 ms interval, reports arriving at 50, 150 and 210 ms lead to one event, the one at
        // 210. The skipped ones are still taken off the queue.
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
        // The throttle may have swallowed the last report, so the final length is read from the
        // file itself.
        send_install_event(job.events, InstallEvent::downloading(file_length(part).value_or(0), size));
        // Before the rename, so a cancelled download stays under its part name, where
        // resumable_length looks on the next attempt.
        if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
        // The rename comes before the digest comparison. A process that dies in between leaves an
        // archive that the next run hashes again before using it.
        std::error_code ec;
        fs::rename(part, archive, ec);
        if (ec) return fail(LauncherError::io(ec));
        remove_download_sidecar(part);

        // The digest was taken while the bytes were written: the archive is not read again.
        send_install_event(job.events, InstallEvent::verifying());
        // The value is there because the download was asked to hash with .hash = true.
        const std::string& actual = *outcome->sha256;
        if (actual != sha) {
            std::error_code ignored;
            fs::remove(archive, ignored);
            remove_download_sidecar(part);
            return fail(LauncherError::integrity_failed(sha, actual));
        }
    }

    // Also covers the cached archive, which skipped the check after the download. It is the last
    // check here before extraction starts.
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());
    // The callback fills the staging folder from the archive; the digest and the two executable
    // names travel along in StagedInstall.
    QH_TRY(finish_staged_install(StagedInstall{job.root, job.version, sha, url->str(), a.client_exe, a.server_exe},
                                 job.events, "extract",
                                 [&](const fs::path& staging, const std::vector<PackageFile>&) {
                                     return extract_archive(archive, staging, a.client_exe);
                                 }));

    // Only after the staged install has succeeded: until then the archive spares a repeated
    // attempt the download.
    remove_off_the_path(archive);
    QH_INFO(kRoadTarget, "install complete", log::str("version", job.version));
    send_install_event(job.events, InstallEvent::done());
    return {};
}

// Wraps the whole archive road in the version's lock file. When the lock cannot be had, the error
// is returned before any event is sent.
Status archive_road(const ArchiveJob& job) {
    auto lock = try_lock_file(install_lock_path(job.root, job.version));
    if (!lock) return fail(std::move(lock).error());
    auto result = archive_road_locked(job);
    release_lock_file(std::move(*lock));
    return result;
}

}  // namespace

// The counters a to e have no meaning of their own; the type decides which key each one gets.
// ordered_json keeps insertion order, which is why type is assigned first in each case.
nlohmann::ordered_json InstallEvent::to_json() const {
    nlohmann::ordered_json j;
    // An unknown total is written as null rather than left out, so the key is there in both cases.
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    switch (type) {
        case Type::Queued: j["type"] = "queued"; break;
        case Type::DownloadPlan:
            j["type"] = "download_plan";
            j["cached"] = a;
            j["to_download"] = b;
            j["total"] = c;
            j["files_cached"] = d;
            j["files_total"] = e;
            break;
        case Type::Downloading:
            j["type"] = "downloading";
            j["downloaded"] = a;
            j["total"] = opt(total);
            break;
        case Type::Resumed:
            j["type"] = "resumed";
            j["from_bytes"] = a;
            break;
        case Type::Verifying: j["type"] = "verifying"; break;
        case Type::Extracting:
            j["type"] = "extracting";
            j["file_index"] = a;
            j["total"] = opt(total);
            break;
        case Type::Finalizing: j["type"] = "finalizing"; break;
        case Type::Done: j["type"] = "done"; break;
        case Type::Failed:
            j["type"] = "failed";
            j["reason"] = reason;
            break;
    }
    return j;
}

Status write_install_event(const InstallEventSink& sink, const InstallEvent& event) {
    // Calling an empty std::function would throw; here it becomes an ordinary error.
    if (!sink) return fail(LauncherError::other("no event channel"));
    return sink(event.to_json());
}

// Returns nothing on purpose of control flow: an install carries on even when its progress can no
// longer be delivered.
void send_install_event(const InstallEventSink& sink, const InstallEvent& event) {
    if (auto sent = write_install_event(sink, event); !sent)
        QH_WARN(kCommandTarget, fmt::format("install_version: failed to send event: {}", sent.error().display()));
}

Result<CancelToken> register_install(CancelMap& cancels, const std::string& version) {
    CancelToken token;
    // Lookup and insertion share one guard, so of two simultaneous calls for the same version just
    // one gets a token.
    auto guard = lock_or_recover(cancels.mutex);
    if (cancels.tokens.contains(version)) return fail(LauncherError::already_installing(version));
    cancels.tokens.emplace(version, token);
    return token;
}

void cancel_install(CancelMap& cancels, const std::string& version) {
    // Taken out of the map under the lock and cancelled after it, so the mutex is not held while
    // cancel() runs.
    std::optional<CancelToken> token;
    {
        auto guard = lock_or_recover(cancels.mutex);
        auto it = cancels.tokens.find(version);
        if (it == cancels.tokens.end()) return;
        token = it->second;
        cancels.tokens.erase(it);
    }
    token->cancel();
}

Result<InstallKind> choose_install_kind(const PlatformArtifact& artifact) {
    // An artifact with file and size_bytes but no sha256 does not count as an archive and falls
    // through to the package manifest.
    if (artifact.file && artifact.size_bytes && artifact.sha256) return InstallKind::Archive;
    if (artifact.package_manifest) return InstallKind::Packaged;
    return fail(LauncherError::invalid_manifest("platform artifact has neither `package_manifest` nor archive fields"));
}

// Returns a copy, so the caller's artifact does not depend on the manifest it was found in. A null
// pointer stands for a version without an entry for this platform.
Result<PlatformArtifact> require_platform_artifact(const PlatformArtifact* artifact, const std::string& version) {
    if (!artifact) return fail(LauncherError::platform_not_available(version, std::string(kPlatformKey)));
    return *artifact;
}

Status remove_path_if_exists(const fs::path& path) {
    if (auto removal = platform::remove_tree(path); !removal.complete())
        return fail(LauncherError::io_message(removal.describe()));
    return {};
}

// Errors up to the choice of the install kind are just returned. Failures of the chosen road are
// also logged and sent as a failed event, except a cancel, which is only logged.
Status install_version(const fs::path& root, const HttpClient& http, CancelMap& cancels, DataSizeCache& data_size,
                       const std::string& version, const InstallEventSink& events, const InstallOptions& options) {
    auto configured = configured_base_url(root);
    if (!configured) return fail(std::move(configured).error());
    // Two layers: the outer result is a failure to read the setting, the inner one says whether a
    // base URL is set at all.
    if (!*configured) return fail(LauncherError::no_manifest_url());
    const Url& base_url = **configured;
    const fs::path cached = cached_manifest_path(root);
    if (!exists_by_metadata(cached)) return fail(LauncherError::offline_no_cache("no cached manifest — fetch first"));
    auto body = read_whole_file(cached, kMaxManifestBytes);
    if (!body) return fail(std::move(body).error());
    auto manifest = parse_and_validate_manifest(*body, base_url);
    if (!manifest) return fail(std::move(manifest).error());
    const ManifestVersion* entry = nullptr;
    for (const auto& v : manifest->versions) {
        if (v.version == version) {
            entry = &v;
            break;
        }
    }
    if (!entry) return fail(LauncherError::version_not_found(version));
    const auto found = entry->platforms.find(std::string(kPlatformKey));
    auto artifact = require_platform_artifact(found == entry->platforms.end() ? nullptr : &found->second, version);
    if (!artifact) return fail(std::move(artifact).error());

    // Registered after the lookups, so their early returns leave nothing behind. From here on,
    // each return has to go through remove_entry, or the version would keep being refused as
    // already installing.
    auto token = register_install(cancels, version);
    if (!token) return fail(std::move(token).error());
    auto remove_entry = [&] {
        auto guard = lock_or_recover(cancels.mutex);
        // Erasing by key does nothing when cancel_install has already taken the entry out.
        cancels.tokens.erase(version);
    };
    auto kind = choose_install_kind(*artifact);
    if (!kind) {
        remove_entry();
        return fail(std::move(kind).error());
    }

    // The kind chosen above is what makes the dereferences valid: Packaged implies a package
    // manifest, Archive the three archive fields.
    const Status outcome =
        *kind == InstallKind::Packaged
            ? install_packaged(PackagedJob{root, http, base_url, version, *artifact->package_manifest,
                                           artifact->client_exe, artifact->server_exe, *token, events, options})
            : archive_road(ArchiveJob{root, http, base_url, version, *artifact, *token, events, options});

    remove_entry();
    // Done for failures too, since an unfinished install can also change what lies on disk, such
    // as a part file.
    clear_data_size(data_size);
    if (outcome) {
        QH_INFO(kCommandTarget, "install command completed", log::str("version", version));
    } else if (outcome.error().kind() == ErrorKind::Cancelled) {
        QH_INFO(kCommandTarget, "install cancelled", log::str("version", version));
    } else {
        // One text serves both the log and the page. The event goes through write_install_event
        // with its status dropped, so a failed delivery adds no warning of its own.
        const std::string reason = outcome.error().display();
        QH_ERROR(kCommandTarget, fmt::format("install failed: {}", reason), log::str("version", version));
        (void)write_install_event(events, InstallEvent::failed(reason));
    }
    return outcome;
}

}  // namespace qh
