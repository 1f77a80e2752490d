// The one download routine for archives, store objects and the launcher installer: streams
// a GET into a target file and resumes with Range / If-Range when an entity tag of the
// target's earlier download is stored beside it (<target>.meta).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/cancel_token.hpp"
#include "platform/file_writer.hpp"

namespace qh {

struct DownloadProgress {
    std::uint64_t downloaded = 0;          // bytes the target now holds
    std::optional<std::uint64_t> total;    // expected final size; none for a body of unknown length
};

struct DownloadOutcome {
    bool resumed = false;
    std::uint64_t resumed_from = 0;
    // SHA-256 of the whole target, when DownloadOptions::hash asked for it.
    std::optional<std::string> sha256;
};

struct DownloadOptions {
    // Hash the target while it is written (a resumed download hashes its kept bytes first),
    // so that the caller need not read the file again.
    bool hash = false;
    // The transfer fails when fewer than `min_rate` bytes a second arrive for this long;
    // there is no total time-out.
    std::chrono::seconds stall_timeout{60};
    long min_rate = 1024;
    // The size the caller knows the whole file to have: a larger Content-Length is refused at
    // the head, and a body that runs past it is stopped at once. Either way the target and its
    // sidecar are removed and the error is IntegrityFailed.
    std::optional<std::uint64_t> max_bytes;
    // Unlike the cancellation token, which is seen when a chunk arrives, this one also ends a
    // transfer that waits for its head or its next byte (within about a second): Cancelled.
    const CancelToken* abort = nullptr;
    // A body of at least two pieces, answered with an exact length, byte ranges and a strong
    // entity tag, is fetched over up to `connections` connections at once: pieces of `piece`
    // bytes taken in order, each asked for only while that tag holds; a resumed one the same way
    // from its kept prefix on. A cut-off or cancelled one keeps its whole prefix and its tag, and
    // resumes from there; one of known size (`max_bytes`) also keeps what its pieces wrote past
    // the prefix, recorded as it goes, so that even a process that dies keeps them. One of
    // unknown size whose process died leaves no tag and starts over.
    unsigned connections = 1;
    std::uint64_t piece = std::uint64_t{32} << 20;
    // The digest of the whole file, whose size is `max_bytes`: a kept target of that size is
    // hashed before anything is fetched and, when it matches, is the outcome (resumed, from
    // its length); when it does not, the file is fetched again from the first byte.
    std::optional<std::string> expected_sha256;
    // False for a target that is never resumed (the caller clears it first): its sidecar is
    // neither read nor written nor removed, and the download always starts at byte 0.
    bool keep_tag = true;
    // The margin of free space kept on the target's disk (a guard of its folder): a download of
    // known size (the answer's length, else `max_bytes`) whose rest the disk cannot hold is
    // refused before its first byte, a part that is not continued being dropped first; every
    // write is held to the margin. A download that fails for lack of space leaves no part.
    platform::SpaceGuard* space = nullptr;
};

using ProgressCallback = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

Result<DownloadOutcome> download_resumable(const HttpClient& client, const std::string& url,
                                           const std::filesystem::path& target, const CancelToken& cancel,
                                           const ProgressCallback& on_progress, const DownloadOptions& options = {});

std::filesystem::path meta_sidecar_path(const std::filesystem::path& target);
// The bytes a download of `target` would resume from: its length when an entity tag of its
// download lies beside it, else 0.
std::uint64_t resumable_length(const std::filesystem::path& target);
// Deletes the target's sidecar (not the target); every error is ignored.
void remove_download_sidecar(const std::filesystem::path& target);

}  // namespace qh
