#include "install/install_packaged.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "data/lock.hpp"
#include "data/paths.hpp"
#include "install/fetchers.hpp"
#include "install/link.hpp"
#include "install/package_manifest.hpp"
#include "install/staged.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "rt/worker_group.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = QH_TARGET("install::packaged");

// A waiting lock is taken on the blocking pool: a command never sits on a lock in its own
// worker while the holder needs that worker to finish.
Result<LockFile> wait_for_lock(std::function<Result<LockFile>()> take) { return rt::blocking(std::move(take)); }

// The state of each entry's object, in manifest order. One metadata query each, through
// shard folders opened once, and side by side: a large version has a great many.
Result<std::vector<ObjectState>> object_states(const fs::path& root, const std::vector<PackageFile>& files) {
    constexpr std::size_t kStretch = 2048;
    std::vector<ObjectState> states(files.size(), ObjectState::Missing);
    StoreShards store(root, true);
    rt::WorkerGroup group(files.size(), kStretch, rt::workers_for(files.size(), kStretch));
    QH_TRY(group.run([&](rt::Worker& w) {
        while (const auto s = w.next())
            for (std::size_t i = s->begin; i < s->end; ++i) states[i] = store.state(files[i].sha256, files[i].size_bytes);
    }));
    return states;
}

// Lets the first message through, then one per interval, from whichever thread reports first:
// the page hears a long step move without a message per file or per chunk, and a step that
// stalls early still shows how far it got.
class Throttle {
public:
    explicit Throttle(std::chrono::milliseconds interval)
        : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval).count()),
          last_(std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2) {}
    bool pass() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_.load(std::memory_order_relaxed);
        return now - last >= interval_ && last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    }

private:
    std::chrono::steady_clock::rep interval_;
    std::atomic<std::chrono::steady_clock::rep> last_;
};

// The package manifest, with fetching_manifest events as it arrives: a large version's takes
// seconds, and the page hears it come.
Result<FetchedPackageManifest> fetch_manifest(const PackagedJob& job, const Url& manifest_url) {
    send_install_event(job.events, InstallEvent::fetching_manifest(0, std::nullopt));
    Throttle manifest_ticks(job.options.progress_interval);
    return fetch_package_manifest(job.http, manifest_url.str(), job.options.max_package_manifest_bytes, job.version,
                                  job.cancel, [&](std::uint64_t received, std::optional<std::uint64_t> declared) {
                                      if (manifest_ticks.pass())
                                          send_install_event(job.events, InstallEvent::fetching_manifest(received, declared));
                                  });
}

// What the store holds already and what must be fetched, in bytes and files.
struct DedupPlan {
    std::uint64_t total = 0, cached = 0, to_download = 0;
    std::vector<const PackageFile*> fetch_list;  // points into the manifest's files
};

Result<DedupPlan> plan_fetches(const PackagedJob& job, const std::vector<PackageFile>& files) {
    QH_TRY_ASSIGN(const std::vector<ObjectState> states, object_states(job.root, files));
    DedupPlan plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PackageFile& f = files[i];
        plan.total += f.size_bytes;
        // Size and placing time, from metadata: a touched object is looked at under its lock.
        if (states[i] == ObjectState::Placed) {
            plan.cached += f.size_bytes;
        } else {
            plan.fetch_list.push_back(&f);
            plan.to_download += f.size_bytes;
        }
    }
    QH_INFO(kTarget, "packaged install: dedup plan", log::str("version", job.version), log::num("total", plan.total),
            log::num("cached", plan.cached), log::num("to_fetch", plan.to_download), log::num("files_total", files.size()),
            log::num("files_to_fetch", plan.fetch_list.size()));
    return plan;
}

// The record takes the manifest's entries, and the links are made from its own list.
Status link_and_commit(const PackagedJob& job, std::vector<PackageFile> files, const Url& manifest_url) {
    const std::uint64_t files_total = files.size();
    return finish_staged_install(
        StagedInstall{job.root, job.version, fmt::format("packaged:{}", files_total), manifest_url.str(), job.client_exe,
                      job.server_exe, std::move(files), ExtractCount::files(0, files_total)},
        job.events, "link", [&](const fs::path& staging, const std::vector<PackageFile>& entries) {
            Throttle link_ticks(job.options.progress_interval);
            return link_staging_files(LinkJob{entries, job.root, staging, [&](std::uint64_t placed) {
                // The first and the last count come from the staged step itself.
                if (placed < files_total && link_ticks.pass())
                    send_install_event(job.events, InstallEvent::extracting(ExtractCount::files(placed, files_total)));
            }});
        });
}

Status install_packaged_locked(const PackagedJob& job) {
    send_install_event(job.events, InstallEvent::queued());
    if (already_installed(job.root, job.version)) {
        send_install_event(job.events, InstallEvent::done());
        return {};
    }

    QH_TRY_ASSIGN(const Url manifest_url, job.base_url.join(job.package_manifest));
    QH_TRY_ASSIGN(auto fetched, fetch_manifest(job, manifest_url));
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());

    std::vector<PackageFile>& files = fetched.manifest.files;
    QH_TRY_ASSIGN(auto plan, plan_fetches(job, files));
    const std::uint64_t files_total = files.size();
    send_install_event(job.events, InstallEvent::download_plan(plan.cached, plan.to_download, plan.total,
                                                               files_total - plan.fetch_list.size(), files_total));
    send_install_event(job.events, InstallEvent::downloading(plan.cached, plan.total));
    FetchProgress progress{plan.cached, plan.total, std::chrono::steady_clock::now(), job.options.progress_interval,
                           job.events};
    QH_TRY(fetch_missing(ObjectFetch{job.root, job.http, job.base_url, job.cancel, job.options.stall_timeout,
                                     job.options.disk_space},
                         plan.fetch_list, progress, ManifestAnswer{fetched.waited, fetched.multiplexed}));
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());

    // The fetch list points into the entries that move into the record: it goes first.
    plan.fetch_list.clear();
    QH_TRY(link_and_commit(job, std::move(files), manifest_url));
    QH_INFO(kTarget, "packaged install complete", log::str("version", job.version));
    send_install_event(job.events, InstallEvent::done());
    return {};
}

}  // namespace

Status install_packaged(const PackagedJob& job) {
    QH_TRY_ASSIGN(auto install_lock, try_hold_version(job.root, job.version, VersionWork::Install));
    auto store_lock = wait_for_lock([&] { return lock_store_shared(job.root); });
    if (!store_lock) {
        release_lock_file(std::move(install_lock));
        return fail(std::move(store_lock).error());
    }
    auto result = install_packaged_locked(job);
    release_lock_file(std::move(*store_lock));
    release_lock_file(std::move(install_lock));
    return result;
}

}  // namespace qh
