#include "install/packaged.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "net/capped_get.hpp"
#include "net/downloader.hpp"
#include "net/status_text.hpp"
#include "archive/extractor.hpp"
#include "release/manifest.hpp"
#include "rt/runtime.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "install/staged.hpp"

namespace qh {
namespace fs = std::filesystem;

// fetch_store_object, into the shard folder the caller opened.
Status fetch_into_shard(const platform::Folder& shard, const HttpClient& http, const Url& base_url,
                        const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                        const ProgressCallback& on_progress, std::chrono::seconds stall_timeout, http::Session* session,
                        const CancelToken* abort);

namespace {

constexpr const char* kTarget = QH_TARGET("install::packaged");

struct CappedAnswer {
    std::string body;
    std::chrono::microseconds waited{0};  // for the head, as http::Response::waited
};

// The whole body, held to `cap` bytes. A status from 400 to 599 is Http; any other status
// hands its body on.
Result<CappedAnswer> fetch_capped(const HttpClient& http, const std::string& url, std::size_t cap) {
    http::Request req;
    req.url = url;
    auto got = http::get_capped(http, req, cap);
    if (got.over_cap)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest is larger than the limit of {} bytes", cap)));
    if (got.failure) return fail(std::move(*got.failure));
    if (http::is_error_status(got.head.status))
        return fail(LauncherError::http(http_status_error_text(got.head.status, got.head.url)));
    return CappedAnswer{std::move(got.body), got.head.waited};
}

// The first entry, in manifest order, with a bad digest or an unsafe path, or the count when
// none. Each entry's checks stand alone, so a large manifest is checked on every usable core.
std::size_t first_bad_entry(const std::vector<PackageFile>& files) {
    constexpr std::size_t kStretch = 4096;
    const std::size_t n = files.size();
    std::atomic<std::size_t> next{0}, bad{n};
    rt::side_by_side(rt::workers_for(n, kStretch), [&] {
        for (std::size_t start = next.fetch_add(kStretch); start < std::min(n, bad.load());
             start = next.fetch_add(kStretch)) {
            const std::size_t end = std::min(n, start + kStretch);
            for (std::size_t i = start; i < end; ++i) {
                if (is_sha256_hex(files[i].sha256) && validate_relative_path(files[i].path)) continue;
                for (std::size_t seen = bad.load(); i < seen && !bad.compare_exchange_weak(seen, i);) {
                }
                break;  // later entries of this stretch cannot come first
            }
        }
    });
    return bad.load();
}

Result<PackageManifest> read_checked_manifest(const std::string& body, const std::string& version) {
    auto parsed = read_package_manifest(body);
    if (!parsed) return fail(LauncherError::invalid_manifest(fmt::format("package manifest: {}", parsed.error())));
    const PackageManifest& m = *parsed;
    if (m.schema_version != 1)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest schema_version {} (need 1)", m.schema_version)));
    if (m.files.empty()) return fail(LauncherError::invalid_manifest("package manifest has no files"));
    if (m.version != version)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest version {} does not match requested {}", m.version, version)));
    if (m.platform != kPlatformKey)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest platform {} does not match requested {}", m.platform, kPlatformKey)));
    if (const std::size_t bad = first_bad_entry(m.files); bad < m.files.size()) {
        const PackageFile& f = m.files[bad];
        if (!is_sha256_hex(f.sha256)) return fail(LauncherError::invalid_manifest(fmt::format("bad sha256 for {}", f.path)));
        auto ok = validate_relative_path(f.path);
        return fail(LauncherError::invalid_manifest(fmt::format("file path {}: {}", debug_quote(f.path), ok.error())));
    }
    // The plan's total must not wrap: no version holds 2^64 bytes.
    std::uint64_t total = 0;
    for (const auto& f : m.files) {
        if (f.size_bytes > std::numeric_limits<std::uint64_t>::max() - total)
            return fail(LauncherError::invalid_manifest("package manifest sizes add up to more than 2^64 - 1 bytes"));
        total += f.size_bytes;
    }
    return std::move(*parsed);
}

// A waiting lock is taken on the blocking pool: a command never sits on a lock in its own
// worker while the holder needs that worker to finish.
Result<LockFile> wait_for_lock(std::function<Result<LockFile>()> take) { return rt::blocking(std::move(take)); }

struct Progress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::milliseconds interval;
    const InstallEventSink& events;

    void counted(std::uint64_t size) {
        downloaded += size;
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= interval || downloaded == total) {
            last = now;
            send_install_event(events, InstallEvent::downloading(downloaded, total));
        }
    }
};

// The fetch list shared by the fetchers. Objects' locks are striped over a few files, so two
// fetchers on one stripe would fetch one after the other: each takes the first entry, in
// manifest order, whose lock no other fetcher holds (looking a little way ahead), else the
// first entry left, which then waits for its lock. The first failure is kept and stops the
// others at once, a transfer that waits for its next byte too; what they fetched stays in
// the store. The install's own cancellation is seen where it always was, at each object and
// each chunk. Objects are counted under the mutex, so the downloading events stay in order,
// and none follows a failure.
class FetchBoard {
public:
    struct Taken {
        const PackageFile* entry = nullptr;
        std::size_t lock_id = 0;
        explicit operator bool() const { return entry != nullptr; }
    };

    FetchBoard(const fs::path& root, const std::vector<const PackageFile*>& list, Progress& progress,
               const CancelToken& cancel)
        : list_(list), taken_(list.size(), false), progress_(progress), stop_(cancel.child()), store_(root, false),
          locks_(root) {}

    // The shard folders and the lock folder, opened once for every fetcher.
    StoreShards& store() { return store_; }
    StoreObjectLocks& locks() { return locks_; }

    // Cancelled by the install's cancellation or by a failure; `halt` by a failure only.
    const CancelToken& stop() const { return stop_; }
    const CancelToken& halt() const { return halt_; }

    Taken take() {
        std::lock_guard hold(mutex_);
        if (failure_ || none_left()) {
            changed_.notify_all();
            return {};
        }
        std::size_t pick = first_;
        const std::size_t end = std::min(list_.size(), first_ + kLookahead);
        for (std::size_t i = first_; i < end; ++i) {
            if (!taken_[i] && holders_[lock_of(i)] == 0) {
                pick = i;
                break;
            }
        }
        taken_[pick] = true;
        const std::size_t lock = lock_of(pick);
        ++holders_[lock];
        return {list_[pick], lock};
    }
    void finished(const Taken& taken) {
        std::lock_guard hold(mutex_);
        --holders_[taken.lock_id];
    }
    void counted(std::uint64_t size) {
        std::lock_guard hold(mutex_);
        if (!failure_) progress_.counted(size);
    }
    void answered_in(std::chrono::steady_clock::duration wait) {
        {
            std::lock_guard hold(mutex_);
            if (waits_.size() == kFirstFetchers) return;  // decided on already
            waits_.push_back(wait);
        }
        changed_.notify_all();
    }
    // The median wait of the first `n` (at most kFirstFetchers) answers on kept connections;
    // none when every entry was taken, or the fetch failed, before there were so many.
    std::optional<std::chrono::steady_clock::duration> first_answers(std::size_t n) {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [&] { return waits_.size() >= n || failure_ || none_left(); });
        if (waits_.size() < n || failure_ || none_left()) return std::nullopt;
        std::vector<std::chrono::steady_clock::duration> first(waits_.begin(), waits_.begin() + static_cast<std::ptrdiff_t>(n));
        std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n / 2), first.end());
        return first[n / 2];
    }
    void failed(LauncherError error) {
        {
            std::lock_guard hold(mutex_);
            if (failure_) return;  // a transfer this failure stopped
            failure_ = std::move(error);
        }
        halt_.cancel();
        stop_.cancel();
        changed_.notify_all();
    }
    Status outcome() {
        std::lock_guard hold(mutex_);
        if (failure_) return fail(std::move(*failure_));
        return {};
    }

private:
    // Far enough that a free stripe is found while every fetcher holds one, short enough that
    // a long list is never scanned whole.
    static constexpr std::size_t kLookahead = 4 * kObjectFetchers;

    bool none_left() {
        while (first_ < list_.size() && taken_[first_]) ++first_;
        return first_ == list_.size();
    }

    // Entry i's lock file, by its stripe.
    std::size_t lock_of(std::size_t i) const { return store_lock_stripe(list_[i]->sha256); }

    const std::vector<const PackageFile*>& list_;
    std::array<unsigned, kStoreLockStripes> holders_{};  // by lock file: the fetchers that took an entry under it
    std::vector<bool> taken_;
    Progress& progress_;
    CancelToken stop_, halt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::duration> waits_;  // answers on kept connections, as they came
    std::size_t first_ = 0;  // no entry before it is left
    std::optional<LauncherError> failure_;
    StoreShards store_;
    StoreObjectLocks locks_;
};

// One missing object: under its lock, fetched unless another holder fetched it meanwhile.
// Runs on a fetcher thread, which may wait on the lock itself.
// `warm`: the session has fetched before, so its answer's wait is not a connection's set-up;
// set once this fetch has been made.
Status fetch_object(const PackagedJob& job, const PackageFile& entry, http::Session& session,
                    bool& warm, FetchBoard& board) {
    StoreShards& store = board.store();
    const CancelToken& stop = board.stop();
    if (stop.is_cancelled()) return fail(LauncherError::cancelled());
    auto lock = board.locks().exclusive(entry.sha256);
    if (!lock) return fail(std::move(lock).error());
    if (stop.is_cancelled()) return fail(LauncherError::cancelled());  // stopped while it waited

    // Present as fetched, or written since (through a version's link) but still intact.
    const ObjectState state = store.state(entry.sha256, entry.size_bytes);
    bool present = state == ObjectState::Placed;
    if (state == ObjectState::Touched) {
        auto intact = recheck_touched_object(job.root, entry.sha256);
        if (!intact) return fail(std::move(intact).error());
        present = *intact;
    }
    if (present) {
        board.counted(entry.size_bytes);
        return {};
    }
    // The first progress report comes with the answer's head.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> answered;
    auto shard = store.made_shard(entry.sha256);
    if (!shard) return fail(std::move(shard).error());
    QH_TRY(fetch_into_shard(
        **shard, job.http, job.base_url, entry.sha256, entry.size_bytes, stop,
        [&](std::uint64_t, std::optional<std::uint64_t>) {
            if (!answered) answered = std::chrono::steady_clock::now();
        },
        job.options.stall_timeout, &session, &board.halt()));
    board.counted(entry.size_bytes);
    if (warm && answered) board.answered_in(*answered - asked);
    warm = true;
    return {};
}

void run_fetcher(const PackagedJob& job, FetchBoard& board) {
    http::Session session(job.http);
    bool warm = false;
    while (const auto taken = board.take()) {
        auto r = fetch_object(job, *taken.entry, session, warm, board);
        board.finished(taken);
        if (!r) board.failed(std::move(r).error());
    }
}

// Starts up to `n` more fetchers at once: started one by one, the first ones' connection
// set-up would hold up the starting of the rest. Gives how many started.
std::size_t start_fetchers(const PackagedJob& job, FetchBoard& board, std::size_t n, std::vector<std::thread>& into) {
    std::promise<void> start;
    const std::shared_future<void> started = start.get_future().share();
    std::size_t count = 0;
    for (; count < n; ++count) {
        try {
            into.emplace_back(log::in_current_spans([&job, &board, started] {
                started.wait();
                run_fetcher(job, board);
            }));
        } catch (const std::system_error&) {
            break;  // fewer fetchers, the same result
        }
    }
    start.set_value();
    return count;
}

// The fetch list, several objects at a time. When answers are slow (a network's round trip,
// not this machine's work), more requests in flight are what speeds the install. The package
// manifest came from the same server: when its answer (`manifest_wait`) was clearly slow,
// every fetcher starts at once. Otherwise a few start, and the rest follow when their answers
// on kept connections are slow. This thread is one of the fetchers.
Status fetch_missing(const PackagedJob& job, const std::vector<const PackageFile*>& list, Progress& progress,
                     std::chrono::microseconds manifest_wait) {
    if (list.empty()) return {};
    FetchBoard board(job.root, list, progress, job.cancel);
    std::vector<std::thread> helpers;
    helpers.reserve(kObjectFetchers);
    const std::size_t all = std::min<std::size_t>(kObjectFetchers, list.size());
    const std::size_t first = std::min<std::size_t>(kFirstFetchers, list.size());
    if (manifest_wait >= kSlowManifestAnswer) {
        const std::size_t started = start_fetchers(job, board, all - 1, helpers);
        QH_DEBUG(kTarget, "packaged install: the package manifest's answer was slow, every fetcher starts",
                 log::num("wait_ms", static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(manifest_wait).count())),
                 log::num("started", started));
    } else if (first > 1 && start_fetchers(job, board, first - 1, helpers) > 0) {
        if (const auto wait = board.first_answers(first); wait && *wait >= kSlowAnswer) {
            const std::size_t more = all - first;
            const std::size_t started = start_fetchers(job, board, more, helpers);
            QH_DEBUG(kTarget, "packaged install: answers are slow, more fetchers",
                     log::num("wait_ms", static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count())),
                     log::num("started", started));
        }
    }
    run_fetcher(job, board);
    for (auto& t : helpers) t.join();
    return board.outcome();
}

// The state of each entry's object, in manifest order. One metadata query each, through
// shard folders opened once, and side by side: a large version has a great many.
std::vector<ObjectState> object_states(const fs::path& root, const std::vector<PackageFile>& files) {
    constexpr std::size_t kStretch = 2048;
    std::vector<ObjectState> states(files.size(), ObjectState::Missing);
    StoreShards store(root, true);
    std::atomic<std::size_t> next{0};
    rt::side_by_side(rt::workers_for(files.size(), kStretch), [&] {
        for (std::size_t start = next.fetch_add(kStretch); start < files.size(); start = next.fetch_add(kStretch)) {
            const std::size_t end = std::min(files.size(), start + kStretch);
            for (std::size_t i = start; i < end; ++i) states[i] = store.state(files[i].sha256, files[i].size_bytes);
        }
    });
    return states;
}

Status packaged_road(const PackagedJob& job) {
    send_install_event(job.events, InstallEvent::queued());
    if (already_installed(job.root, job.version)) {
        send_install_event(job.events, InstallEvent::done());
        return {};
    }

    auto manifest_url = job.base_url.join(job.package_manifest);
    if (!manifest_url) return fail(std::move(manifest_url).error());
    auto body = fetch_capped(job.http, manifest_url->str(), job.options.max_package_manifest_bytes);
    if (!body) return fail(std::move(body).error());
    auto manifest = read_checked_manifest(body->body, job.version);
    if (!manifest) return fail(std::move(manifest).error());
    body->body = std::string();  // freed: the manifest holds what is needed
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());

    const auto& files = manifest->files;
    std::uint64_t total = 0, cached = 0, to_download = 0;
    std::vector<const PackageFile*> fetch_list;
    const std::vector<ObjectState> states = object_states(job.root, files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PackageFile& f = files[i];
        total += f.size_bytes;
        // Size and placing time, from metadata: a touched object is looked at under its lock.
        if (states[i] == ObjectState::Placed) {
            cached += f.size_bytes;
        } else {
            fetch_list.push_back(&f);
            to_download += f.size_bytes;
        }
    }
    const std::uint64_t files_total = files.size();
    const std::uint64_t files_cached = files_total - fetch_list.size();
    QH_INFO(kTarget, "packaged install: dedup plan", log::str("version", job.version), log::num("total", total),
            log::num("cached", cached), log::num("to_fetch", to_download), log::num("files_total", files_total),
            log::num("files_to_fetch", fetch_list.size()));

    send_install_event(job.events, InstallEvent::download_plan(cached, to_download, total, files_cached, files_total));
    send_install_event(job.events, InstallEvent::downloading(cached, total));
    Progress progress{cached, total, std::chrono::steady_clock::now(), job.options.progress_interval, job.events};
    QH_TRY(fetch_missing(job, fetch_list, progress, body->waited));
    if (job.cancel.is_cancelled()) return fail(LauncherError::cancelled());

    // The entries move into the record (the fetch list, which points into them, goes first),
    // and the links are made from the record's own list.
    fetch_list.clear();
    QH_TRY(finish_staged_install(
        StagedInstall{job.root, job.version, fmt::format("packaged:{}", files_total), manifest_url->str(), job.client_exe,
                      job.server_exe, std::move(manifest->files), files_total},
        job.events, "link", [&](const fs::path& staging, const std::vector<PackageFile>& entries) {
            return link_staging_files(LinkJob{entries, job.root, staging});
        }));
    QH_INFO(kTarget, "packaged install complete", log::str("version", job.version));
    send_install_event(job.events, InstallEvent::done());
    return {};
}

}  // namespace

namespace {

// Removes the entry `name` of `folder`, a folder with all its content; nothing there is
// success. A file costs one call, as does nothing at all, the usual case.
Status clear_entry(const platform::Folder& folder, const std::string& name) {
    const int err = folder.remove_entry(name);
    if (err == 0 || err == ENOENT) return {};
    if (auto removal = folder.remove_tree(name); !removal.complete()) return fail(LauncherError::io_message(removal.describe()));
    return {};
}

}  // namespace

Status fetch_into_shard(const platform::Folder& shard, const HttpClient& http, const Url& base_url,
                        const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                        const ProgressCallback& on_progress, std::chrono::seconds stall_timeout, http::Session* session,
                        const CancelToken* abort) {
    // Never let a digest that is not 64 lowercase hex characters name a path or a URL.
    if (!is_sha256_hex(sha256)) return fail(LauncherError::install_corrupt(fmt::format("invalid sha256 {}", debug_quote(sha256))));
    auto url = base_url.join(fmt::format("store/{}/{}", sha256.substr(0, 2), sha256));
    if (!url) return fail(std::move(url).error());

    // Everything below goes through the shard folder opened without following a link: a
    // link planted at store/<aa> never takes the object or its .part elsewhere.
    const std::string part_name = sha256 + ".part";
    QH_TRY(clear_entry(shard, sha256));
    QH_TRY(clear_entry(shard, part_name));
    const fs::path part = shard.via(part_name);

    // Objects are never resumed, so no entity tag is kept beside the part.
    auto outcome = download_resumable(http, url->str(), part, cancel, on_progress,
                                      DownloadOptions{.hash = true,
                                                      .stall_timeout = stall_timeout,
                                                      .max_bytes = size_bytes,
                                                      .session = session,
                                                      .abort = abort,
                                                      .keep_tag = false});
    if (!outcome) return fail(std::move(outcome).error());
    // The digest was taken while the bytes were written, from the first byte on.
    const std::string& actual = *outcome->sha256;
    if (actual != sha256) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(LauncherError::integrity_failed(sha256, actual));
    }
    if (const int err = platform::make_installed_mode(part); err != 0) return fail(LauncherError::io_errno(err));
    QH_TRY(mark_object_placed(part));
    if (const int err = shard.rename_entry(part_name, sha256); err != 0) return fail(LauncherError::io_errno(err));
    return {};
}

Status fetch_store_object(const fs::path& root, const HttpClient& http, const Url& base_url, const std::string& sha256,
                          std::uint64_t size_bytes, const CancelToken& cancel, const ProgressCallback& on_progress,
                          std::chrono::seconds stall_timeout, http::Session* session, const CancelToken* abort) {
    if (!is_sha256_hex(sha256)) return fail(LauncherError::install_corrupt(fmt::format("invalid sha256 {}", debug_quote(sha256))));
    auto shard = open_store_shard(root, sha256, true);
    if (!shard) return fail(std::move(shard).error());
    return fetch_into_shard(*shard, http, base_url, sha256, size_bytes, cancel, on_progress, stall_timeout, session, abort);
}

namespace {

LauncherError placing_error(const std::string& path, const std::string& sha, const LauncherError& error) {
    return LauncherError::io_message(fmt::format("cannot place {} from store object {}: {}", path, sha, error.text()));
}

// The object lock of one stripe, held across a run of entries that share it and given up
// before another is taken: a linker never waits while it holds one. Under the lock its
// fetchers hold, a repair that removes and fetches an object again is waited for, never
// linked half way.
class StripeHold {
public:
    explicit StripeHold(StoreObjectLocks& locks) : locks_(locks) {}
    ~StripeHold() { release(); }

    Status take(const std::string& sha) {
        const unsigned stripe = store_lock_stripe(sha);
        if (held_ && stripe_ == stripe) return {};
        release();
        auto lock = locks_.exclusive(sha);
        if (!lock) return fail(std::move(lock).error());
        held_.emplace(std::move(*lock));
        stripe_ = stripe;
        return {};
    }
    void release() {
        if (held_) release_lock_file(std::move(*held_));
        held_.reset();
    }

private:
    StoreObjectLocks& locks_;
    std::optional<LockFile> held_;
    unsigned stripe_ = 0;
};

Status link_one(StorePlacer& placer, StripeHold& hold, const std::string& path, const std::string& sha) {
    QH_TRY(hold.take(sha));
    if (Status placed = placer.place(sha, path); !placed) return fail(placing_error(path, sha, placed.error()));
    return {};
}

// The entries' paths by their text, filled from several threads at once: an open-addressed
// table of entry numbers, where a slot once taken never changes.
class PathTable {
public:
    explicit PathTable(std::size_t n) : slots_(std::bit_ceil(std::max<std::size_t>(2 * n, 16))) {}

    // Adds entry `i` under `path`; false when an entry of the same path is there already.
    bool insert(std::span<const std::string_view> paths, std::uint32_t i, std::string_view path) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            std::uint32_t held = slots_[at].load(std::memory_order_acquire);
            while (held == 0) {
                if (slots_[at].compare_exchange_weak(held, i + 1, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
                    return true;
            }
            if (paths[held - 1] == path) return false;
        }
    }
    // Once every entry is in.
    bool contains(std::span<const std::string_view> paths, std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            const std::uint32_t held = slots_[at].load(std::memory_order_relaxed);
            if (held == 0) return false;
            if (paths[held - 1] == path) return true;
        }
    }

private:
    std::vector<std::atomic<std::uint32_t>> slots_;
};

}  // namespace

// Paths in the plain form (components joined by single slashes) are looked at in place; only
// others are rewritten into it. Spread over the cores: for a large version this would
// otherwise be the one step of the link that runs alone.
bool links_independent(std::span<const PackageFile> files) {
    constexpr std::size_t kStretch = 1024;
    const std::size_t n = files.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;  // in order, then
    std::vector<std::string_view> joined(n);
    PathTable table(n);
    std::mutex rewriting;
    std::deque<std::string> rewritten;  // stable, for the views into it
    std::atomic<bool> meet{false};

    // Each path in its plain form, into the table.
    std::atomic<std::size_t> next{0};
    rt::side_by_side(rt::workers_for(n, kStretch), [&] {
        for (std::size_t start = next.fetch_add(kStretch); start < n && !meet.load(std::memory_order_relaxed);
             start = next.fetch_add(kStretch)) {
            for (std::size_t i = start; i < std::min(n, start + kStretch); ++i) {
                std::string_view path = files[i].path;
                if (!plain_relative_path(path)) {
                    std::string r = plain_relative_form(path);
                    std::lock_guard hold(rewriting);
                    path = rewritten.emplace_back(std::move(r));
                }
                joined[i] = path;
                if (!table.insert(joined, static_cast<std::uint32_t>(i), path)) {
                    meet = true;
                    return;
                }
            }
        }
    });
    if (meet) return false;

    // No file where an entry needs a folder. A folder's entries mostly come one after another,
    // so a folder just looked at is not looked at again.
    next = 0;
    rt::side_by_side(rt::workers_for(n, kStretch), [&] {
        for (std::size_t start = next.fetch_add(kStretch); start < n && !meet.load(std::memory_order_relaxed);
             start = next.fetch_add(kStretch)) {
            std::string_view checked;
            for (std::size_t i = start; i < std::min(n, start + kStretch); ++i) {
                const std::string_view path = joined[i];
                const std::size_t last = path.rfind('/');
                if (last == std::string_view::npos) continue;
                const std::string_view folder = path.substr(0, last);
                if (folder == checked) continue;
                for (std::size_t slash = folder.find('/');; slash = folder.find('/', slash + 1)) {
                    if (table.contains(joined, folder.substr(0, slash))) {
                        meet = true;
                        return;
                    }
                    if (slash == std::string_view::npos) break;
                }
                checked = folder;
            }
        }
    });
    return !meet;
}

Status link_staging_files(const LinkJob& job) {
    auto staging = platform::Folder::open_within(job.staging, {});
    if (!staging) return fail(LauncherError::io_errno(staging.error()));
    StoreShards shards(job.root, false);
    StoreObjectLocks locks(job.root);

    // Each link is a few small calls, so a large version links on every usable core; the
    // first failure in manifest order is the answer.
    const std::size_t n = job.files.size();
    const std::size_t workers = rt::workers_for(n, 512);
    if (workers <= 1 || !links_independent(job.files)) {
        StorePlacer placer(shards, *staging);
        StripeHold hold(locks);
        for (const auto& f : job.files) QH_TRY(link_one(placer, hold, f.path, f.sha256));
        return {};
    }

    // Each worker takes a stretch of entries in manifest order, so that it links into a few
    // folders of its own, and links the stretch stripe by stripe, under one lock each.
    const std::size_t stretch = std::clamp<std::size_t>(n / (workers * 4), 256, 4096);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed_at{n};
    std::mutex m;
    std::optional<LauncherError> first;
    auto failed = [&](std::size_t i, LauncherError error) {
        std::lock_guard g(m);
        if (i < failed_at.load()) {
            failed_at = i;
            first = std::move(error);
        }
    };
    auto work = [&] {
        StorePlacer placer(shards, *staging);
        StripeHold hold(locks);
        std::vector<std::pair<unsigned, std::size_t>> order;  // (stripe, index)
        for (std::size_t start = next.fetch_add(stretch); start < n && start < failed_at.load();
             start = next.fetch_add(stretch)) {
            const std::size_t end = std::min(n, start + stretch);
            // Each stretch starts at another stripe, so that the workers do not queue up on
            // one lock after another in step.
            const unsigned turn = static_cast<unsigned>(start / stretch * 97 % kStoreLockStripes);
            order.clear();
            for (std::size_t i = start; i < end; ++i)
                order.emplace_back((store_lock_stripe(job.files[i].sha256) + kStoreLockStripes - turn) % kStoreLockStripes,
                                   i);
            std::sort(order.begin(), order.end());
            for (const auto& [stripe, i] : order) {
                if (i >= failed_at.load()) continue;  // a later entry than a failure: never the answer
                Status r = link_one(placer, hold, job.files[i].path, job.files[i].sha256);
                if (!r) failed(i, std::move(r).error());
            }
            hold.release();
        }
    };
    rt::side_by_side(workers, work);
    if (first) return fail(std::move(*first));
    return {};
}

Status install_packaged(const PackagedJob& job) {
    auto install_lock = try_hold_version(job.root, job.version, VersionWork::Install);
    if (!install_lock) return fail(std::move(install_lock).error());
    auto store_lock = wait_for_lock([&] { return lock_store_shared(job.root); });
    if (!store_lock) {
        release_lock_file(std::move(*install_lock));
        return fail(std::move(store_lock).error());
    }
    auto result = packaged_road(job);
    release_lock_file(std::move(*store_lock));
    release_lock_file(std::move(*install_lock));
    return result;
}

}  // namespace qh
