// install_version on top of the two install flows: the settings and the cached manifest, the
// registry of installs in progress and their cancellation, the choice of flow and the end step.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/error.hpp"
#include "data/data_size.hpp"
#include "data/lock.hpp"
#include "install/events.hpp"
#include "net/cancel_token.hpp"
#include "net/http.hpp"
#include "release/manifest.hpp"

namespace qh {

// The state object `cancels`: a token per install in progress, by the version text as the
// page passed it. It is also the set of installs in progress in this process.
struct CancelMap {
    RecoverableMutex mutex;
    std::map<std::string, CancelToken> tokens;
};

// AlreadyInstalling when the version is in the map; otherwise a new token, also kept there.
Result<CancelToken> register_install(CancelMap& cancels, const std::string& version);
// Removes the version's entry and cancels its token; a version without one is no error.
void cancel_install(CancelMap& cancels, const std::string& version);
// The end of an install: removes the version's entry when it is still this install's
// `token`. A cancelled install's entry is gone already and may be a newer install's now.
void unregister_install(CancelMap& cancels, const std::string& version, const CancelToken& token);

enum class InstallKind { Archive, Packaged };
// Archive when file, size_bytes and sha256 are all there, whatever package_manifest holds;
// else Packaged when there is a package manifest; else InvalidManifest.
Result<InstallKind> choose_install_kind(const PlatformArtifact& artifact);
Result<PlatformArtifact> require_platform_artifact(const PlatformArtifact* artifact, const std::string& version);

// The whole command body: settings, cached manifest, registration, the archive or packaged
// road and the end step. Null on success (also when the version was installed already).
Status install_version(const std::filesystem::path& root, const HttpClient& http, CancelMap& cancels,
                       DataSizeCache& data_size, const std::string& version, const EventSink& events,
                       const InstallOptions& options = {});

// Removes a file, or a folder with its content (a link is removed, not followed). Absent is
// success; other failures are Io.
Status remove_path_if_exists(const std::filesystem::path& path);

}  // namespace qh
