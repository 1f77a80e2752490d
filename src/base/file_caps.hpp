// The size limit of each kind of file that the launcher writes and later reads back. The
// writer and the reader of a kind share its one limit: a writer refuses what its reader would
// refuse, so the launcher never writes a file that it then cannot read.
#pragma once

#include <cstddef>

namespace qh {

// A release manifest, downloaded or cached (cache/manifest.json), and the self-update's copy.
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;

// A package manifest from the release server. At about 75 bytes for the shortest entry, a
// version of 1,000,000 files with real paths needs well over 64 MiB.
inline constexpr std::size_t kMaxPackageManifestBytes = 256u << 20;

// An install record (.install.json). Its `files` are the package manifest's entries in the
// indented form, which takes less than twice the bytes of the most compact manifest form;
// its other texts come from the release manifest and the settings.
inline constexpr std::size_t kInstallRecordCap = 2 * kMaxPackageManifestBytes + (16u << 20);

// config/settings.json: the settings and every server profile, with room for far more
// profiles than anyone keeps at the page's field limits.
inline constexpr std::size_t kSettingsFileCap = 4u << 20;

// A discovery file of one of the launcher's servers: one profile's texts and a few numbers.
inline constexpr std::size_t kDiscoveryFileCap = kSettingsFileCap + (64u << 10);

// The entity tag beside a download (.part.meta) or the cached manifest (manifest.etag).
// No real tag is anywhere near this long.
inline constexpr std::size_t kEntityTagFileCap = 64u << 10;

// The admin token handed to a server of the launcher.
inline constexpr std::size_t kAdminTokenFileCap = 64u << 10;

// The record of a server the launcher started, beside its admin token: one profile's texts,
// ids, a few numbers and the executable's path.
inline constexpr std::size_t kLaunchedServerRecordCap = kSettingsFileCap + (64u << 10);

// A pid file under runtime/running: one decimal number.
inline constexpr std::size_t kPidFileCap = 4u << 10;

}  // namespace qh
