// One store object fetched from the release server: the way cleared, the digest checked while
// the bytes arrive, the object renamed into place. Installs and repairs fetch through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/cancel_token.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"

namespace qh {

// Fetches store/<aa>/<sha256> from under the manifest base URL into the store: the way is
// cleared first (a stale object and a cut-off ".part" are removed, never resumed), the digest
// is checked while the bytes arrive, then the part is renamed into place. A body longer than
// `size_bytes` is stopped there (IntegrityFailed). The caller holds the object's lock.
// `abort` ends the transfer even while it waits (DownloadOptions::abort). With `space`, an object the store's disk cannot hold above
// its margin is refused before its first byte (DownloadOptions::space).
Status fetch_store_object(const std::filesystem::path& root, const HttpClient& http, const Url& base_url,
                          const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                          const ProgressCallback& on_progress, std::chrono::seconds stall_timeout,
                          const CancelToken* abort = nullptr,
                          platform::SpaceGuard* space = nullptr);

// fetch_store_object, into the shard folder the caller opened.
Status fetch_into_shard(const platform::Folder& shard, const HttpClient& http, const Url& base_url,
                        const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                        const ProgressCallback& on_progress, std::chrono::seconds stall_timeout, const CancelToken* abort, platform::SpaceGuard* space = nullptr);

}  // namespace qh
