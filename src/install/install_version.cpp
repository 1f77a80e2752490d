/*
 * Runs one install from the manifest already on disk and keeps track of which versions are being
 * installed. install_version does its lookups first, then registers the version, runs one of the
 * two flows with the registered token, and takes the entry out again. The map in CancelMap is
 * shared between the installing and the cancelling callers, so it is touched only under its mutex.
 */
#include "install/install_version.hpp"

#include <fmt/format.h>

#include "data/app_config.hpp"
#include "data/paths.hpp"
#include "install/install_archive.hpp"
#include "install/install_packaged.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

// Metadata that cannot be read for another reason counts as absent too.
bool exists_by_metadata(const fs::path& p) { return platform::file_stat(p, true).has_value(); }

}  // namespace

Result<CancelToken> register_install(CancelMap& cancels, const std::string& version) {
    CancelToken token;
    auto guard = lock_or_recover(cancels.mutex);
    // The check and the insertion share one hold of the mutex, so two calls for the same version
    // cannot both get a token.
    if (cancels.tokens.contains(version)) return fail(LauncherError::already_installing(version));
    cancels.tokens.emplace(version, token);
    return token;
}

void cancel_install(CancelMap& cancels, const std::string& version) {
    std::optional<CancelToken> token;
    {
        auto guard = lock_or_recover(cancels.mutex);
        auto it = cancels.tokens.find(version);
        if (it == cancels.tokens.end()) return;
        token = it->second;
        // Erasing here lets the version be registered again before the cancelled install has wound
        // down.
        cancels.tokens.erase(it);
    }
    // Called on a copy with the mutex free again, so nothing cancel() does can hold up other users
    // of the map.
    token->cancel();
}

void unregister_install(CancelMap& cancels, const std::string& version, const CancelToken& token) {
    auto guard = lock_or_recover(cancels.mutex);
    if (auto it = cancels.tokens.find(version); it != cancels.tokens.end() && it->second.same_as(token))
        cancels.tokens.erase(it);
}

Result<InstallKind> choose_install_kind(const PlatformArtifact& artifact) {
    // With `file` and `sha256` but no `size_bytes`, this test fails: the answer is then Packaged
    // if `package_manifest` is set, otherwise the error.
    if (artifact.file && artifact.size_bytes && artifact.sha256) return InstallKind::Archive;
    if (artifact.package_manifest) return InstallKind::Packaged;
    return fail(LauncherError::invalid_manifest("platform artifact has neither `package_manifest` nor archive fields"));
}

Result<PlatformArtifact> require_platform_artifact(const PlatformArtifact* artifact, const std::string& version) {
    if (!artifact) return fail(LauncherError::platform_not_available(version, std::string(kPlatformKey)));
    return *artifact;
}

Status remove_path_if_exists(const fs::path& path) {
    if (auto removal = platform::remove_tree(path); !removal.complete())
        return fail(LauncherError::io_message(removal.describe()));
    return {};
}

Status install_version(const fs::path& root, const HttpClient& http, CancelMap& cancels, DataSizeCache& data_size,
                       const std::string& version, const EventSink& events, const InstallOptions& options) {
    QH_TRY_ASSIGN(const auto configured, configured_base_url(root));
    if (!configured) return fail(LauncherError::no_manifest_url());
    const Url& base_url = *configured;
    const fs::path cached = cached_manifest_path(root);
    // Tested before the read so that a missing cache is reported as offline_no_cache and not as a
    // read error.
    if (!exists_by_metadata(cached)) return fail(LauncherError::offline_no_cache("no cached manifest — fetch first"));
    QH_TRY_ASSIGN(const auto body, read_whole_file(cached, kMaxManifestBytes));
    QH_TRY_ASSIGN(const auto manifest, parse_and_validate_manifest(body, base_url));
    const ManifestVersion* entry = find_install_entry(manifest, version);
    if (!entry) return fail(LauncherError::version_not_found(version));
    const auto found = entry->platforms.find(std::string(kPlatformKey));
    QH_TRY_ASSIGN(const auto artifact,
                  require_platform_artifact(found == entry->platforms.end() ? nullptr : &found->second, version));

    // From here on each way out must call remove_entry, so no QH_TRY may return early below: a
    // leftover entry would refuse later installs of this version until it is cancelled.
    QH_TRY_ASSIGN(const auto token, register_install(cancels, version));
    auto remove_entry = [&] { unregister_install(cancels, version, token); };
    auto kind = choose_install_kind(artifact);
    if (!kind) {
        remove_entry();
        return fail(std::move(kind).error());
    }

    // Both jobs may hold references to these locals, which outlive the call. Dereferencing
    // `package_manifest` relies on choose_install_kind giving Packaged only when it is set.
    const Status outcome =
        *kind == InstallKind::Packaged
            ? install_packaged(PackagedJob{root, http, base_url, version, *artifact.package_manifest,
                                           artifact.client_exe, artifact.server_exe, token, events, options})
            : install_archive(ArchiveJob{root, http, base_url, version, artifact, token, events, options});

    remove_entry();
    // Done after a failure or a cancellation as well, since objects fetched before the stop stay
    // in the store.
    clear_data_size(data_size);
    if (outcome) {
        QH_INFO(kTarget, "install command completed", log::str("version", version));
    } else if (outcome.error().kind() == ErrorKind::Cancelled) {
        QH_INFO(kTarget, "install cancelled", log::str("version", version));
    } else {
        // By now the entry is gone, so a listener that reacts to the failed event can start the
        // version again. The result of sending it is dropped, and the install's own error stays
        // the answer.
        const std::string reason = outcome.error().display();
        QH_ERROR(kTarget, fmt::format("install failed: {}", reason), log::str("version", version));
        (void)write_install_event(events, InstallEvent::failed(reason));
    }
    return outcome;
}

}  // namespace qh
