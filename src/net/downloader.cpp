#include "net/downloader.hpp"

#include <system_error>

#include "log/log.hpp"
#include "net/download_rules.hpp"
#include "net/one_stream.hpp"
#include "net/sha256.hpp"
#include "net/split_download.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qh {
namespace fs = std::filesystem;
using namespace download_detail;

fs::path meta_sidecar_path(const fs::path& target) {
    fs::path p = target;
    p += ".meta";
    return p;
}

void remove_download_sidecar(const fs::path& target) {
    (void)platform::remove_path(meta_sidecar_path(target));
    (void)platform::remove_path(pieces_sidecar_path(target));
}

std::uint64_t resumable_length(const fs::path& target) {
    const auto tag = read_stored_tag(meta_sidecar_path(target));
    if (!tag) return 0;
    if (const auto kept = read_kept_pieces(target); kept && kept->tag == *tag) {
        std::uint64_t have = kept->prefix;
        for (const ByteRange& r : kept->ranges) have += r.length;
        return have;
    }
    const auto st = platform::file_stat(target, true);
    return st ? st->size : 0;
}

Result<DownloadOutcome> download_resumable(const HttpClient& client, const std::string& url, const fs::path& target,
                                           const CancelToken& cancel, const ProgressCallback& on_progress,
                                           const DownloadOptions& options) {
    bool allow_first_range = true;
    // A target as long as the whole file may be the whole file: its digest says so without a
    // request (a range from its end would only earn a 416 and the whole file again). One with
    // holes that a download in pieces kept a record of is not.
    if (options.keep_tag && options.max_bytes && options.expected_sha256 && !read_kept_pieces(target)) {
        const auto st = platform::file_stat(target, true);
        if (st && st->size == *options.max_bytes) {
            QH_TRY_ASSIGN(std::string digest, sha256_file(target));
            if (digest == *options.expected_sha256) {
                on_progress(st->size, st->size);
                DownloadOutcome out{.resumed = true, .resumed_from = st->size};
                if (options.hash) out.sha256 = std::move(digest);
                return out;
            }
            QH_INFO(kTarget, "kept download does not match its digest; restarting full download",
                    log::display("url", std::string_view(url)));
            allow_first_range = false;
        }
    }
    auto fetch = [&](AttemptRoads roads) {
        auto head = attempt_download(client, url, target, cancel, on_progress, options, roads);
        if (!head.split) return head;
        auto pieces = download_in_pieces(client, url, target, cancel, options, std::move(*head.split), on_progress);
        if (!pieces.entity_changed) return pieces;
        // Pieces of two versions never make one file: the current one is fetched whole.
        QH_INFO(kTarget, "file changed on the server during a download in pieces; restarting full download",
                log::display("url", std::string_view(url)));
        return attempt_download(client, url, target, cancel, on_progress, options, AttemptRoads{});
    };
    // A connection that failed mid-body is the host's, not the file's: the download goes again,
    // resuming what it kept where it can, a bounded number of times.
    const AttemptRoads first_roads{.resume = allow_first_range, .pieces = true};
    const AttemptRoads from_first_byte{.resume = false, .pieces = true};
    auto first = fetch(first_roads);
    for (unsigned tries = 1; !first.outcome && first.connection_lost && tries < http::kMaxSends; ++tries) {
        QH_INFO(kTarget, "HTTP/2 connection lost during a download; trying again", log::display("url", std::string_view(url)),
                log::str("reason", first.error ? first.error->text() : std::string()));
        first = fetch(first_roads);
    }
    if (first.outcome) return std::move(*first.outcome);
    if (first.bad_partial) {
        auto whole = fetch(from_first_byte);
        if (whole.outcome) return std::move(*whole.outcome);
        return fail(std::move(*whole.error));
    }
    if (!first.got_416_to_range) return fail(std::move(*first.error));
    // The kept bytes no longer fit the resource (it shrank, or the part is already whole):
    // start over once from the first byte.
    QH_INFO(kTarget, "server answered 416 to a range request; restarting full download", log::display("url", std::string_view(url)));
    auto second = fetch(from_first_byte);
    if (second.outcome) return std::move(*second.outcome);
    return fail(std::move(*second.error));
}


}  // namespace qh
