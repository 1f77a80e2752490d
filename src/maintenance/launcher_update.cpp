/*
 * Decides whether the manifest offers a newer launcher and, on request, installs it. A check asks
 * the configured base URL for the manifest, turns to the cached copy when no usable answer comes,
 * and sends either body through the same evaluation. Applying repeats that check itself, downloads
 * into a private folder, compares the digest, lets go of the launcher lock, starts the installer
 * and schedules the relaunch and the exit. The order carries the guarantees: nothing is made
 * executable or started before its digest matched. `slot.updating` admits one apply at a time.
 */
#include "maintenance/launcher_update.hpp"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "command/app_exit.hpp"
#include "data/app_config.hpp"
#include "base/semver.hpp"
#include "base/version.hpp"
#include "net/downloader.hpp"
#include "release/manifest.hpp"
#include "release/manifest_cache.hpp"
#include "net/sha256.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/detached.hpp"
#include "platform/read_file.hpp"
#include "platform/random.hpp"
#include "net/capped_get.hpp"
#include "net/status_text.hpp"
#include "upkeep/sweep.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::launcher_update");
// The exit is scheduled, not immediate, because the apply still has its Status to return after
// asking for it.
constexpr auto kExitDelay = std::chrono::milliseconds(500);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

void exit_after_delay(std::shared_ptr<AppHandle> app) { exit_after(std::move(app), kExitDelay); }

// Clears `flag` when the update fails before its installer was started.
class UpdateRun {
public:
    // Expects a flag its caller has already set. The exchange in the apply comes first, so a
    // refused second call never builds an UpdateRun and cannot clear the flag of the first.
    explicit UpdateRun(std::atomic<bool>& flag) : flag_(flag) {}
    ~UpdateRun() {
        // Once the installer runs the flag stays set, which refuses a second apply while the exit
        // is pending.
        if (!started_) flag_.store(false);
    }
    void installer_started() { started_ = true; }

private:
    std::atomic<bool>& flag_;
    bool started_ = false;
};

}  // namespace

// The redacted URL makes this copy fit for display only. The apply takes nothing back from the
// page; it gets the full URL from a check of its own.
nlohmann::ordered_json to_json(const AvailableLauncherUpdate& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["current_version"] = u.current_version;
    j["latest_version"] = u.latest_version;
    // The page's copy: the URL may carry the base URL's credentials, which only the download uses.
    j["download_url"] = redact_url(u.download_url);
    j["size_bytes"] = u.size_bytes;
    j["sha256"] = u.sha256;
    return j;
}

namespace {

// Takes the parse result, not a manifest, so that an oversized body and an invalid one end in the
// same place: a warning and no offer. An error is returned only for a version that does not parse
// or a URL that does not join; an empty value means there is nothing to install.
LauncherUpdateResult evaluate_manifest(const Result<Manifest>& manifest, const Url& base_url,
                                       std::string_view current_version) {
    using None = std::optional<AvailableLauncherUpdate>;
    if (!manifest) {
        QH_WARN(kTarget, "launcher-update: manifest parse/validate failed: " + manifest.error().display());
        return None();
    }
    if (!manifest->launcher) {
        QH_DEBUG(kTarget, "launcher-update: manifest has no `launcher` block");
        return None();
    }
    const LauncherUpdateInfo& launcher = *manifest->launcher;
    // Versions are compared as semver, not as text: 1.10.0 is newer than 1.9.0, though it sorts
    // before it as a string.
    auto current = parse_semver(current_version);
    if (!current) return fail(LauncherError::semver(current.error()));
    auto latest = parse_semver(launcher.latest_version);
    if (!latest) return fail(LauncherError::semver(latest.error()));
    // Only a strictly newer version passes. An equal one gives no offer, and neither does an older
    // one, so a manifest that was rolled back does not downgrade the launcher.
    if (!(*latest > *current)) {
        QH_DEBUG(kTarget, fmt::format("launcher-update: latest {} is not newer than current {}", latest->to_string(),
                                      current->to_string()));
        return None();
    }
    // Looked up after the version comparison, so the warning about a missing artifact appears only
    // when there is a newer version to miss.
    const auto it = launcher.platforms.find(std::string(kPlatformKey));
    if (it == launcher.platforms.end()) {
        QH_WARN(kTarget, fmt::format("launcher-update: no `{}` artifact in manifest's launcher block", kPlatformKey));
        return None();
    }
    // Apply refuses an installer named by a manifest that came over plain http, whatever
    // its own URL: such an update is not offered at all.
    if (base_url.scheme() != "https") {
        QH_WARN(kTarget, "launcher-update: the manifest base URL is not https; no update is offered");
        return None();
    }
    QH_TRY_ASSIGN(auto url, base_url.join(it->second.file));
    return None(AvailableLauncherUpdate{current->to_string(), latest->to_string(), url.str(), it->second.size_bytes,
                                        it->second.sha256});
}

}  // namespace

LauncherUpdateResult evaluate_launcher_update(std::string_view body, const Url& base_url,
                                              std::string_view current_version) {
    return evaluate_manifest(parse_and_validate_manifest(body, base_url), base_url, current_version);
}

// The cached body is judged against the base URL configured now, whichever one it was fetched
// from. No cache or no base URL means no offer, while a failed read of an existing cache is an
// error.
LauncherUpdateResult read_cached_update_manifest(const AppPaths& paths, std::string_view current_version) {
    const fs::path cache = cached_manifest_path(paths.root);
    // Any failure of the stat counts as having no cache, not just a missing file.
    if (!platform::file_stat(cache, true)) return std::optional<AvailableLauncherUpdate>();
    QH_TRY_ASSIGN(auto body, read_whole_file(cache, kMaxManifestBytes));
    QH_TRY_ASSIGN(auto base, configured_base_url(paths.root));
    if (!base) return std::optional<AvailableLauncherUpdate>();
    return evaluate_launcher_update(body, *base, current_version);
}

LauncherUpdateResult fetch_update_manifest(const AppPaths& paths, const HttpClient& http,
                                           std::string_view current_version) {
    QH_TRY_ASSIGN(auto base, configured_base_url(paths.root));
    if (!base) return std::optional<AvailableLauncherUpdate>();
    auto url = base->join_keeping_query("manifest.json");
    if (!url) return fail(url.error());

    // Read no more than the largest manifest the reader accepts.
    http::Request request;
    request.url = url->str();
    auto got = http::get_capped(http, request, kMaxManifestBytes);
    // The fresh answer decides, even when it is invalid: the cache is never written here.
    if (got.over_cap) return evaluate_manifest(fail(manifest_too_large(got.length)), *base, current_version);
    // The cache stands in for a failed transfer, a missing answer and an error status. A body cut
    // short counts as a failure as well, so half a manifest is not evaluated.
    if (got.failure || !got.answered || http::is_error_status(got.head.status))
        return read_cached_update_manifest(paths, current_version);
    return evaluate_launcher_update(got.body, *base, current_version);
}

// The apply calls this too, so it acts on a fresh offer, not on what an earlier check found.
LauncherUpdateResult check_launcher_update(const AppPaths& paths, const HttpClient& http) {
    log::Span span(log::Level::Info, kTarget, "check_launcher_update", {});
    return fetch_update_manifest(paths, http, kLauncherVersion);
}

// The quotes keep a path such as "/opt/My Games/launcher" one word. The launcher starts in the
// background with its streams on /dev/null, so the shell goes straight on to the removal; `$0` is
// the script's own path because it is run as "/bin/sh <script> <exe>".
std::string relaunch_script_text() {
    return "#!/bin/sh\n"
           "# Starts the launcher again once its update had time to install, then removes itself.\n"
           "sleep 6\n"
           "\"$1\" </dev/null >/dev/null 2>&1 &\n"
           "rm -f -- \"$0\"\n";
}

Status write_relaunch_script(const fs::path& exe, const fs::path& dir) {
    const fs::path script = dir / fmt::format("qh_launcher_relaunch_{}.sh", platform::random_uuid_v4());
    {
        // The file is closed, and the close checked, before the shell is started on it, so the
        // shell finds the whole script.
        auto file = platform::NewFile::create(script, 0700);
        if (!file) return fail(LauncherError::io(file.error()));
        if (auto ec = file->write_all(relaunch_script_text())) return fail(LauncherError::io(ec));
        if (auto ec = file->close()) return fail(LauncherError::io(ec));
    }
    // The launcher's path travels as an argument, never inside the script's text.
    if (auto err = platform::spawn_detached("/bin/sh", {script.string(), exe.string()}))
        return fail(LauncherError::other(fmt::format("spawn relaunch script: {}", err.message())));
    return {};
}

// Success means the installer was started and the exit scheduled, not that the update is
// installed. Until the installer starts, a failure removes the private folder again; afterwards
// the folder must stay, because the installer runs from it and the relaunch script is written
// there.
Status apply_launcher_update_from(const std::shared_ptr<AppHandle>& app, const AppPaths& paths,
                                  const HttpClient& http, LauncherLockSlot& slot,
                                  const std::expected<fs::path, std::error_code>& exe, const ChannelRef& on_event,
                                  const platform::SpaceGuard::Probe& disk_space) {
    log::Span span(log::Level::Info, kTarget, "apply_launcher_update", {});
    // Setting and testing are one atomic step: of two calls at the same moment, exactly one sees
    // false and goes on.
    if (slot.updating.exchange(true)) return fail(LauncherError::other("launcher update already in progress"));
    UpdateRun run(slot.updating);

    QH_TRY_ASSIGN(auto checked, check_launcher_update(paths, http));
    if (!checked) return fail(LauncherError::other("no launcher update available"));
    const AvailableLauncherUpdate update = std::move(*checked);

    // A manifest that came over plain http could name any installer with any digest.
    QH_TRY_ASSIGN(auto base, configured_base_url(paths.root));
    if (!base || base->scheme() != "https")
        return fail(LauncherError::other("launcher update refused: the manifest base URL is not https"));

    // A fresh folder of ours (0700, unique) holds the installer, so that what was checked is
    // exactly what starts; those of earlier updates go first.
    sweep_launcher_update_dirs();
    auto dir = platform::make_private_dir(kLauncherUpdateDirPrefix);
    if (!dir) return fail(LauncherError::io(dir.error()));
    // The version comes from the manifest, so it is made fit for a file name before it becomes
    // part of a path.
    const fs::path installer = *dir / fmt::format("QuillhavenLauncher-{}-setup", sanitize_component(update.latest_version));
    // Its own result is dropped: the caller is already returning the error that matters.
    auto discard = [&] { (void)platform::remove_tree(*dir); };

    QH_INFO(kTarget, "downloading launcher update", log::display("url", std::string_view(update.download_url)),
            log::display("dest", installer));
    // A few reports a second at most, and always the last one.
    auto last_report = std::chrono::steady_clock::time_point{};
    // With a total of 1000, a report of 400 that comes 100 ms after the last one is dropped, while
    // 1000 is sent whenever it comes. The manifest's size stands in when the download knows no
    // total.
    auto report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t expected_total = total.value_or(update.size_bytes);
        if (done < expected_total && now - last_report < kProgressInterval) return;
        last_report = now;
        (void)on_event.send(nlohmann::ordered_json{
            {"type", "downloading"}, {"downloaded", done}, {"total", expected_total}});
    };
    platform::SpaceGuard space(*dir, disk_space, "download");
    // The manifest's size is the download's cap. The token is made here and held by no one
    // outside, so no other command can cancel this download.
    auto downloaded = download_resumable(http, update.download_url, installer, CancelToken{}, report,
                                         DownloadOptions{.max_bytes = update.size_bytes, .space = &space});
    if (!downloaded) {
        discard();
        return fail(downloaded.error());
    }
    (void)on_event.send(nlohmann::ordered_json{{"type", "verifying"}});
    // The digest is taken from the file on disk, the same one that is started below, not from the
    // bytes as they arrived.
    auto digest = sha256_file(installer);
    if (!digest) {
        discard();
        return fail(digest.error());
    }
    // The digests are compared as text, so a manifest that writes "AB12" must become "ab12" first.
    // The cast is needed because tolower is undefined for negative char values.
    std::string expected = update.sha256;
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (*digest != expected) {
        discard();
        return fail(LauncherError::integrity_failed(expected, *digest));
    }
    // The execute permission is given only now that the digest has matched.
    if (const int err = platform::set_mode(installer, fs::perms::owner_all); err != 0) {
        discard();
        return fail(LauncherError::io_errno(err));
    }

    // Noted before the release, since the failure path below may take back only a lock that this
    // launcher really held.
    bool held = false;
    {
        auto guard = lock_or_recover(slot.mutex);
        held = slot.file.has_value();
    }
    // Released before the installer starts, so the lock is not in its way.
    release_launcher_lock(slot);

    if (auto err = platform::spawn_detached(installer, {"/S"})) {
        // Nothing replaces this launcher: it keeps its data root to itself again.
        if (held) {
            // Another process may have taken the lock in the meantime. That is only logged, and
            // the caller still gets the error of the failed start.
            auto again = try_lock_file(locks_dir(paths.root) / "launcher.lock");
            if (again) {
                auto guard = lock_or_recover(slot.mutex);
                slot.file = std::move(*again);
            } else {
                QH_WARN(kTarget, "launcher-update: could not take the launcher lock back: " + again.error().display());
            }
        }
        discard();
        return fail(LauncherError::other(fmt::format("spawn installer: {}", err.message())));
    }
    run.installer_started();

    QH_INFO(kTarget, "launcher update spawned; scheduling relaunch and exiting",
            log::display("from", std::string_view(update.current_version)),
            log::display("to", std::string_view(update.latest_version)));

    if (!exe) return fail(LauncherError::other(fmt::format("current_exe: {}", exe.error().message())));
    // A failure here is only a warning: the installer is already running, so the launcher must
    // exit even if nobody starts it again.
    if (Status scheduled = write_relaunch_script(*exe, *dir); !scheduled)
        QH_WARN(kTarget, "could not schedule relaunch: " + scheduled.error().display());
    exit_after_delay(app);
    return {};
}

// The executable's path is asked for before the body runs, thus before an installer can replace
// that file.
Status apply_launcher_update(const std::shared_ptr<AppHandle>& app, const AppPaths& paths, const HttpClient& http,
                             LauncherLockSlot& slot, const ChannelRef& on_event) {
    return apply_launcher_update_from(app, paths, http, slot, platform::current_exe(), on_event);
}

}  // namespace qh
