/*
 * Restores the damaged files of an archive install from the archive it came from. A first pass
 * looks at every recorded file and collects the indices of the damaged ones, and with none it ends
 * there. Otherwise the record's digest and the damaged paths are validated, the archive is found
 * or downloaded, and it is unpacked into a staging folder. Each staged copy is checked against the
 * record before it replaces the damaged file. The archive work runs through rt::blocking, and
 * events carry a file's position in the whole record.
 */
#include "upkeep/archive_repair.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "archive/extractor.hpp"
#include "base/digest.hpp"
#include "base/file_caps.hpp"
#include "data/paths.hpp"
#include "log/log.hpp"
#include "net/cancel_token.hpp"
#include "net/downloader.hpp"
#include "net/sha256.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/read_file.hpp"
#include "release/manifest.hpp"
#include "rt/runtime.hpp"
#include "store/store.hpp"
#include "upkeep/verify.hpp"

namespace qh {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

// True means damaged. A reason from the look settles it without hashing; otherwise the content
// digest decides. A file that cannot be hashed is an error, not damage, and ends the repair.
Result<bool> is_damaged(const fs::path& folder, const PackageFile& f) {
    const FileLook look = look_at_installed_file(folder, {"file", &f.path, f.size_bytes, &f.sha256});
    if (look.reason) return true;
    QH_TRY_ASSIGN(auto digest, sha256_file(look.file));
    return digest != f.sha256;
}

struct ArchiveSource {
    std::string url;
    std::optional<std::uint64_t> size;
};

// Where the installed archive is fetched from: the cached manifest's entry of the version when
// it still names the same archive (it has the full address and the size), else the address the
// record kept.
Result<ArchiveSource> archive_source(const ArchiveRepair& job) {
    // A missing, unreadable or invalid manifest is no error here: each failed step falls through
    // to the record's own address.
    if (auto body = read_whole_file(cached_manifest_path(job.root), kMaxManifestBytes)) {
        if (auto manifest = parse_and_validate_manifest(*body, job.base_url)) {
            if (const ManifestVersion* entry = find_install_entry(*manifest, job.version)) {
                const auto found = entry->platforms.find(std::string(kPlatformKey));
                if (found != entry->platforms.end()) {
                    const PlatformArtifact& a = found->second;
                    // The digest must match because a manifest entry for the same version may by
                    // now name a different archive, which could not restore this record's files.
                    if (a.file && a.sha256 && *a.sha256 == job.record.sha256) {
                        QH_TRY_ASSIGN(auto url, job.base_url.join(*a.file));
                        return ArchiveSource{url.str(), a.size_bytes};
                    }
                }
            }
        }
    }
    // No size is known on this path, so the download runs without a byte limit or an expected
    // digest, and the comparison after it is what decides.
    QH_TRY_ASSIGN(auto url, Url::parse(job.record.source_url));
    return ArchiveSource{url.str(), std::nullopt};
}

// The install's archive at `archive`, checked against the record's digest; fetched when no
// kept copy matches.
Status obtain_archive(const ArchiveRepair& job, const fs::path& archive, std::uint64_t file_index, std::uint64_t total) {
    const std::string& sha = job.record.sha256;
    if (platform::file_stat(archive, true)) {
        auto digest = sha256_file(archive);
        if (digest && *digest == sha) {
            QH_INFO(kTarget, "repair: reusing the kept archive", log::str("version", job.version));
            return {};
        }
        // A kept archive that differs, or that could not be hashed, is removed so that the
        // verified download can take its name.
        if (const int err = platform::remove_path(archive); err != 0) return fail(LauncherError::io_errno(err));
    }
    QH_TRY_ASSIGN(auto source, archive_source(job));
    const fs::path part = fs::path(archive).concat(".part");
    if (const auto made = platform::make_folders(downloads_dir(job.root)); made) return fail(LauncherError::io(made));

    auto last = std::chrono::steady_clock::now();
    const CancelToken never;  // repair cannot be cancelled
    DownloadOptions options{.hash = true, .stall_timeout = job.options.stall_timeout, .max_bytes = source.size};
    if (source.size) options.expected_sha256 = sha;
    auto outcome = download_resumable(
        job.http, source.url, part, never,
        [&](std::uint64_t downloaded, std::optional<std::uint64_t> length) {
            const auto now = std::chrono::steady_clock::now();
            // A report is dropped only when it comes too soon, the length is known and the end is
            // not reached. With a length of 1000, an early report at 400 is dropped, but 1000 is
            // sent however soon it comes. With no length, every report is sent.
            if (now - last < job.options.progress_interval && length && downloaded != *length) return;
            last = now;
            send_repair_event(job.events, RepairEvent::downloading(file_index, total, downloaded, length));
        },
        options);
    if (!outcome) return fail(std::move(outcome).error());
    if (!outcome->sha256 || *outcome->sha256 != sha) {
        // Empty when the download gave no digest, which counts as a mismatch. The part and its
        // sidecar then go, so that a retry does not resume from rejected bytes.
        const std::string actual = outcome->sha256.value_or("");
        (void)platform::remove_path(part);
        remove_download_sidecar(part);
        return fail(LauncherError::integrity_failed(sha, actual));
    }
    // The part takes the archive's name only after its digest matched.
    if (const int err = platform::rename_path(part, archive); err != 0) return fail(LauncherError::io_errno(err));
    remove_download_sidecar(part);
    return {};
}

// The staged copy of `f` (reached without following links), when it is what the record lists.
Result<std::optional<fs::path>> matching_copy(const fs::path& staging, const PackageFile& f) {
    // The outer result carries a read failure, the inner empty optional a copy that is absent or
    // different.
    const FileLook look = look_at_installed_file(staging, {"file", &f.path, f.size_bytes, &f.sha256});
    if (look.reason) return std::optional<fs::path>{};
    QH_TRY_ASSIGN(auto digest, sha256_file(look.file));
    if (digest != f.sha256) return std::optional<fs::path>{};
    return std::optional<fs::path>{look.file};
}

// The folder must go first because place_store_object refuses one at its target. When the parent
// cannot be opened, this step is skipped and placing creates the parents. The path must have a
// component, which the caller has checked.
Status replace_from(const ArchiveRepair& job, const fs::path& source, const PackageFile& f) {
    // A folder in the file's place goes with its content, never through a link.
    auto components = relative_path_components(f.path);
    const std::string name = components.back();
    components.pop_back();
    if (auto parent = platform::Folder::open_within(job.folder, components)) {
        auto entry = parent->entry(name);
        if (entry && entry->kind == platform::FileKind::Directory) {
            if (auto removal = parent->remove_tree(name); !removal.complete())
                return fail(LauncherError::io_message(removal.describe()));
        }
    }
    return place_store_object(source, job.folder, f.path);
}

}  // namespace

Result<std::uint64_t> repair_archive_install(const ArchiveRepair& job) {
    const auto& files = job.record.extracted_files;
    const std::uint64_t total = files.size();
    std::vector<std::size_t> damaged;
    for (std::size_t i = 0; i < files.size(); ++i) {
        send_repair_event(job.events, RepairEvent::checking(i + 1, total));
        QH_TRY_ASSIGN(auto d, is_damaged(job.folder, files[i]));
        if (d) damaged.push_back(i);
    }
    if (damaged.empty()) return std::uint64_t{0};

    // The record is editable: what it names must hold before it names a path or a URL.
    if (auto bad = check_sha256_text(job.record.sha256))
        return fail(LauncherError::install_corrupt(fmt::format("invalid archive sha256 in the install record: {}", *bad)));
    // All damaged paths are checked before anything is fetched or replaced, so one bad path leaves
    // the install as it was.
    for (const std::size_t i : damaged) {
        const PackageFile& f = files[i];
        if (auto ok = validate_relative_path(f.path); !ok)
            return fail(LauncherError::install_corrupt(
                fmt::format("invalid package file path {}: {}", debug_quote(f.path), ok.error())));
        if (names_install_record(f.path) || relative_path_components(f.path).empty())
            return fail(LauncherError::install_corrupt(
                fmt::format("invalid package file path {}: names no file of the version", debug_quote(f.path))));
    }

    // Named as the install names it, so that an archive an install kept serves here too.
    const fs::path archive = downloads_dir(job.root) / fmt::format("{}-{}.archive", sanitize_component(job.version),
                                                                    job.record.sha256.substr(0, 16));
    // The download is reported under the first damaged file: with files 3 and 7 of 10 damaged, it
    // shows as 3 of 10.
    QH_TRY(rt::blocking([&] { return obtain_archive(job, archive, damaged.front() + 1, total); }));

    const fs::path staging = staging_path(job.root, platform::random_uuid_v4());
    const auto remove_staging = [&] { (void)platform::remove_tree(staging); };
    // Only staging is removed on failure; the verified archive stays, so a retry need not download
    // it.
    Status extracted = rt::blocking([&] { return extract_archive(archive, staging, job.record.client_exe); });
    if (!extracted) {
        remove_staging();
        return fail(std::move(extracted).error());
    }
    std::uint64_t repaired = 0;
    for (const std::size_t i : damaged) {
        const PackageFile& f = files[i];
        auto copy = matching_copy(staging, f);
        if (!copy) {
            remove_staging();
            return fail(std::move(copy).error());
        }
        // An archive whose copy differs from the record leaves the issue to the final check.
        if (!*copy) continue;
        send_repair_event(job.events, RepairEvent::linking(i + 1, total));
        // A failure here stops the run, but files already replaced stay replaced.
        if (Status placed = replace_from(job, **copy, f); !placed) {
            remove_staging();
            return fail(std::move(placed).error());
        }
        ++repaired;
    }
    // Placed files outlive staging, being hard links or copies of what it held.
    remove_staging();
    (void)platform::remove_path(archive);
    return repaired;
}

}  // namespace qh
