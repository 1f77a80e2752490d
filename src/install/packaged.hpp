// The packaged install: a version file by file from its package manifest, through the content
// store. Objects already in the store are linked, the others fetched once each.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/http.hpp"
#include "net/cancel_token.hpp"
#include "net/downloader.hpp"
#include "install/pipeline.hpp"
#include "install/record.hpp"

namespace qh {

struct PackagedJob {
    const std::filesystem::path& root;
    const HttpClient& http;
    const Url& base_url;
    const std::string& version;
    const std::string& package_manifest;  // relative reference, resolved against base_url
    const std::string& client_exe;
    const std::optional<std::string>& server_exe;
    const CancelToken& cancel;
    const InstallEventSink& events;
    const InstallOptions& options;
};

// Install lock, shared store.lock, the package manifest and its checks, the dedup plan, the
// fetches, the link job and the commit. Success also when the version was installed already.
Status install_packaged(const PackagedJob& job);

// Fetches store/<aa>/<sha256> from under the manifest base URL into the store: the way is
// cleared first (a stale object and a cut-off ".part" are removed, never resumed), the digest
// is checked while the bytes arrive, then the part is renamed into place. A body longer than
// `size_bytes` is stopped there (IntegrityFailed). The caller holds the object's lock. With a
// session, the request goes over its kept connections; `abort` ends the transfer even while
// it waits (DownloadOptions::abort).
Status fetch_store_object(const std::filesystem::path& root, const HttpClient& http, const Url& base_url,
                          const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                          const ProgressCallback& on_progress, std::chrono::seconds stall_timeout,
                          http::Session* session = nullptr, const CancelToken* abort = nullptr);

// Missing objects fetched side by side, each fetcher a thread over a connection of its own,
// never more fetchers than objects. kFirstFetchers start; when the median of their first
// answers on kept connections waited kSlowAnswer or more, the install is bound by round trips
// rather than by this machine, and up to kObjectFetchers fetch: 64 take 2,000 objects in about
// 32 round trips, more at once than curl --parallel keeps (50), for some 15 MiB more memory.
// On a fast link more threads would only contend for the cores, so the first few stay alone.
inline constexpr unsigned kFirstFetchers = 8;
inline constexpr unsigned kObjectFetchers = 64;
inline constexpr std::chrono::milliseconds kSlowAnswer{5};
// The package manifest's answer, from the same server, decides alone when it waited this long
// or more: every fetcher starts before the first object. One answer is one sample, which a
// busy machine can hold up by a few milliseconds, so it must be well past kSlowAnswer.
inline constexpr std::chrono::milliseconds kSlowManifestAnswer{4 * kSlowAnswer};

// Links (or copies) each entry's store object into `staging`; the first failure ends it.
// The entries are read in place (a large version's list is not copied) and must outlive it.
struct LinkJob {
    std::span<const PackageFile> files;  // manifest order
    std::filesystem::path root;
    std::filesystem::path staging;
};
Status link_staging_files(const LinkJob& job);

// True when no two entries meet: no path twice and no file where another entry needs a
// folder, paths compared in their plain form. Only then can entries be linked in any order.
bool links_independent(std::span<const PackageFile> files);

}  // namespace qh
