#include "upkeep/repair.hpp"

#include "upkeep/archive_repair.hpp"

#include <fmt/format.h>

#include "data/app_config.hpp"
#include "base/digest.hpp"
#include "base/url.hpp"
#include "net/cancel_token.hpp"
#include "release/manifest.hpp"
#include "store/fetch.hpp"
#include "install/events.hpp"
#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/file_writer.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

struct RepairRun {
    const fs::path& root;
    const HttpClient& http;
    const Url& base_url;
    const fs::path& folder;
    const EventSink& events;
    const RepairOptions& options;
    std::uint64_t total = 0;  // recorded files
    platform::SpaceGuard* space = nullptr;  // the store disk's margin, for every fetch of the run
};

// Whether a recorded file must be restored; Io when hashing it fails.
Result<bool> is_damaged(const fs::path& folder, const PackageFile& f) {
    const FileLook look = look_at_installed_file(folder, {"file", &f.path, f.size_bytes, &f.sha256});
    if (look.reason) return true;
    QH_TRY_ASSIGN(auto digest, sha256_file(look.file));
    return digest != f.sha256;
}

// Drops a chunk's report while the last "downloading" is fresh, the length is known and the
// object is not complete yet; the head's report of a body not yet begun is no chunk.
class RepairProgress {
public:
    RepairProgress(const RepairRun& run, std::uint64_t file_index)
        : run_(run), file_index_(file_index), last_(std::chrono::steady_clock::now()) {}
    void operator()(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        if (downloaded == 0 && total != std::optional<std::uint64_t>(0)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < run_.options.progress_interval && total && downloaded != *total) return;
        last_ = now;
        send_repair_event(run_.events, RepairEvent::downloading(file_index_, run_.total, downloaded, total));
    }

private:
    const RepairRun& run_;
    std::uint64_t file_index_;
    std::chrono::steady_clock::time_point last_;
};

// The store copy of `f`, reused when its digest is right, otherwise fetched again.
Status restore_object(const RepairRun& run, const PackageFile& f, std::uint64_t file_index) {
    if (store_has_object(run.root, f.sha256, f.size_bytes)) {
        QH_TRY_ASSIGN(auto shard, open_store_shard(run.root, f.sha256, false));
        QH_TRY_ASSIGN(auto digest, sha256_file(shard.via(f.sha256)));
        // Intact, perhaps after a write of the same bytes: placed again, so installs trust it.
        if (digest == f.sha256) return mark_object_placed(shard.via(f.sha256));
    }
    // The fetch removes a damaged object first, through the shard folder.
    const CancelToken never;  // repair cannot be cancelled
    auto progress = std::make_shared<RepairProgress>(run, file_index);
    return fetch_store_object(
        run.root, run.http, run.base_url, f.sha256, f.size_bytes, never,
        [progress](std::uint64_t d, std::optional<std::uint64_t> t) { (*progress)(d, t); }, run.options.stall_timeout,
        nullptr, run.space);
}

Status restore_file(const RepairRun& run, const PackageFile& f, std::uint64_t file_index) {
    if (auto ok = validate_relative_path(f.path); !ok)
        return fail(LauncherError::install_corrupt(
            fmt::format("invalid package file path {}: {}", debug_quote(f.path), ok.error())));
    // A package file placed over the record would take the version out of the Library.
    if (names_install_record(f.path))
        return fail(LauncherError::install_corrupt(
            fmt::format("invalid package file path {}: names the install record", debug_quote(f.path))));
    // The record is editable: its digest names a store object, a lock and a URL only once it
    // has the one form a digest has.
    if (auto bad = check_sha256_text(f.sha256))
        return fail(LauncherError::install_corrupt(
            fmt::format("invalid sha256 for package file {}: {}", debug_quote(f.path), *bad)));

    {
        auto lock = rt::blocking([&] { return lock_file_exclusive(store_hash_lock_path(run.root, f.sha256)); });
        if (!lock) return fail(std::move(lock).error());
        QH_TRY(restore_object(run, f, file_index));
    }

    // A folder in the file's place goes with its content; reached without following links,
    // so nothing outside the version folder is touched.
    auto components = relative_path_components(f.path);
    if (components.empty())
        return fail(LauncherError::install_corrupt(
            fmt::format("invalid package file path {}: names no file", debug_quote(f.path))));
    const std::string name = components.back();
    components.pop_back();
    auto parent = platform::Folder::open_within(run.folder, components);
    if (parent) {
        auto entry = parent->entry(name);
        if (entry && entry->kind == platform::FileKind::Directory) {
            if (auto removal = parent->remove_tree(name); !removal.complete())
                return fail(LauncherError::io_message(removal.describe()));
        }
    }
    send_repair_event(run.events, RepairEvent::linking(file_index, run.total));
    return place_object_from_store(run.root, f.sha256, run.folder, f.path);
}

}  // namespace

nlohmann::ordered_json RepairEvent::to_json() const {
    nlohmann::ordered_json j;
    switch (type) {
        case Type::Verifying: j["type"] = "verifying"; break;
        case Type::Checking:
            j["type"] = "checking";
            j["file_index"] = file_index;
            j["total"] = total;
            break;
        case Type::Downloading:
            j["type"] = "downloading";
            j["file_index"] = file_index;
            j["total_files"] = total_files;
            j["downloaded"] = downloaded;
            j["total"] = length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr);
            break;
        case Type::Linking:
            j["type"] = "linking";
            j["file_index"] = file_index;
            j["total"] = total;
            break;
        case Type::Done: j["type"] = "done"; break;
    }
    return j;
}

Result<RepairReport> repair_version(const fs::path& root, const HttpClient& http, RunningGames& running,
                                    DataSizeCache& data_size, const std::string& version,
                                    const EventSink& events, const RepairOptions& options) {
    if (is_version_running(running, version)) return fail(LauncherError::version_running(version));
    QH_TRY_ASSIGN(auto configured, configured_base_url(root));
    if (!configured) return fail(LauncherError::no_manifest_url());
    const Url& base_url = *configured;
    // Install, repair and delete of one version take turns through its install lock: a
    // delete that comes during the repair waits for it, and one that came first leaves no
    // record here. Held to the end of the run.
    auto install_lock = rt::blocking([&] { return hold_version(root, version, VersionWork::Repair); });
    if (!install_lock) return fail(std::move(install_lock).error());
    // A launch holds the lock until its game is registered: one that came first is running now.
    if (is_version_running(running, version)) return fail(LauncherError::version_running(version));
    QH_TRY_ASSIGN(auto loaded, load_install_record(root, version));
    const InstallRecord& record = loaded.record;

    send_repair_event(events, RepairEvent::verifying());
    VerifyReport first = verify_install(loaded.folder, record);
    if (first.ok) {
        send_repair_event(events, RepairEvent::done());
        return RepairReport{};
    }
    if (record.files.empty() && !record.extracted_files.empty()) {
        // An archive install that lists what it extracted takes the damaged files from its archive.
        QH_TRY_ASSIGN(const auto repaired, repair_archive_install(
            ArchiveRepair{root, http, base_url, version, loaded.folder, record, events, options}));
        clear_data_size(data_size);
        RepairReport report{repaired, verify_install(loaded.folder, record).issues};
        send_repair_event(events, RepairEvent::done());
        return report;
    }
    if (record.files.empty()) {
        first.issues.push_back({kArchiveInstallIssuePath, kArchiveInstallIssueReason});
        send_repair_event(events, RepairEvent::done());
        return RepairReport{0, std::move(first.issues)};
    }

    // Shared store.lock keeps collection away while objects are looked up and linked; the
    // wait runs on the blocking pool.
    auto store_lock = rt::blocking([&] { return lock_store_shared(root); });
    if (!store_lock) return fail(std::move(store_lock).error());

    platform::SpaceGuard space(store_dir(root), options.disk_space, "download");
    RepairRun run{root, http, base_url, loaded.folder, events, options, record.files.size(), &space};
    RepairReport report;
    for (std::uint64_t i = 0; i < record.files.size(); ++i) {
        const PackageFile& f = record.files[i];
        send_repair_event(events, RepairEvent::checking(i + 1, run.total));
        QH_TRY_ASSIGN(auto damaged, is_damaged(loaded.folder, f));
        if (!damaged) continue;
        QH_TRY(restore_file(run, f, i + 1));
        ++report.repaired_files;
    }
    clear_data_size(data_size);
    report.remaining_issues = verify_install(loaded.folder, record).issues;
    send_repair_event(events, RepairEvent::done());
    release_lock_file(std::move(*store_lock));
    return report;
}

}  // namespace qh
