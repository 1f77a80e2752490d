#include "net/one_stream.hpp"

#include <system_error>

#include <fmt/format.h>

#include "net/capped_get.hpp"
#include "net/sha256.hpp"
#include "net/split_download.hpp"
#include "net/target_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qh::download_detail {
namespace fs = std::filesystem;

namespace {

// A 206 answer to "bytes=START-": the asked start, through to the end of the resource, and as
// long as the body says.
bool partial_answers_request(const http::Response& head, std::uint64_t start, std::optional<std::uint64_t> length) {
    const auto r = content_range(head);
    if (!r || r->first != start || r->last + 1 != r->total) return false;
    return !length || *length == r->last - r->first + 1;
}

}  // namespace

Attempt attempt_download(const HttpClient& client, const std::string& url, const fs::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         bool allow_range, bool allow_split) {
    Attempt result;
    const fs::path sidecar = meta_sidecar_path(target);
    std::uint64_t existing = 0;
    std::optional<std::string> stored;
    std::optional<KeptPieces> kept;
    if (options.keep_tag) {
        stored = read_stored_tag(sidecar);
        kept = read_kept_pieces(target);
        // The holes of a download in pieces are filled only by pieces under its own tag; any
        // other road starts from its whole prefix.
        if (kept && !(allow_range && allow_split && stored && resume_plan(options, *stored, 0, kept))) kept.reset();
        if (!kept) drop_kept_pieces(target);
        if (const auto st = platform::file_stat(target, true)) existing = st->size;
    }

    http::Request req;
    req.url = url;
    req.coding = http::Coding::Identity;
    req.stall_timeout = options.stall_timeout;
    req.stall_min_rate = options.min_rate;
    req.idempotent = true;
    req.lost_after_head = &result.connection_lost;
    // Cancel ends the transfer at once, also while it waits for its head or a stalled body.
    req.keep_going = [&cancel, abort = options.abort] { return !cancel.is_cancelled() && !(abort && abort->is_cancelled()); };
    const bool range_sent = allow_range && existing > 0 && stored.has_value();
    if (range_sent) {
        QH_DEBUG(kTarget, "attempting range-resume", log::display("url", std::string_view(url)), log::num("existing_bytes", existing),
                 log::str("etag", *stored));
        if (!valid_header_value(*stored)) {
            result.error = LauncherError::other("invalid stored etag: failed to parse header value");
            return result;
        }
        if (allow_split) {
            if (auto plan = resume_plan(options, *stored, existing, kept)) {
                std::uint64_t have = plan->start;
                for (const ByteRange& r : plan->kept) have += r.length;
                if (options.space) {
                    if (auto room = options.space->require(plan->length - have, target.filename().string()); !room) {
                        result.error = std::move(room).error();
                        return result;
                    }
                }
                result.split = std::move(*plan);
                return result;
            }
        }
        req.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
        req.headers.emplace_back("If-Range", *stored);
    }

    TargetFile file;
    Sha256 hasher;
    std::optional<LauncherError> failure;
    bool oversize = false;
    bool resumed = false;
    std::uint64_t offset = 0, count = 0;
    std::optional<std::uint64_t> total;

    auto on_head = [&](const http::Response& head) -> bool {
        const long status = head.status;
        if (auto refused = status_failure(head, url)) {
            if (range_sent && status == 416) result.got_416_to_range = true;
            failure = std::move(refused);
            return false;
        }
        const auto new_tag = usable_tag(head);
        if (range_sent && status == 206 && !partial_answers_request(head, existing, http::declared_length(head))) {
            // Appending these bytes would corrupt the file: fetch it whole instead.
            QH_INFO(kTarget, "server returned 200 to a range request; restarting full download", log::display("url", std::string_view(url)));
            result.bad_partial = true;
            return false;
        }
        resumed = range_sent && status == 206;
        offset = resumed ? existing : 0;
        if (auto len = http::declared_length(head)) total = *len + offset;
        if (options.max_bytes && total && *total > *options.max_bytes) {
            oversize = true;
            failure = over_size(*options.max_bytes, fmt::format("a Content-Length of {} bytes", *total - offset));
            return false;
        }
        if (range_sent && status != 206)
            QH_INFO(kTarget, "server returned 200 to a range request; restarting full download", log::display("url", std::string_view(url)));
        // The folder first: the space guard asks the file system it is on.
        std::error_code ec;
        if (target.has_parent_path()) ec = platform::make_folders(target.parent_path());
        if (ec) {
            failure = LauncherError::io(ec);
            return false;
        }
        if (options.space) {
            if (const auto size = total ? total : options.max_bytes) {
                // Bytes that are not continued would only be cut away: they count as free.
                if (!resumed && existing > 0) {
                    (void)platform::remove_path(target);
                    if (options.keep_tag) (void)platform::remove_path(sidecar);
                }
                const std::uint64_t rest = *size > offset ? *size - offset : 0;
                if (auto room = options.space->require(rest, target.filename().string()); !room) {
                    failure = std::move(room).error();
                    return false;
                }
            }
        }
        if (allow_split) {
            if (auto plan = split_plan(head, options, new_tag, total, offset)) {
                result.split = std::move(*plan);
                return false;
            }
        }
        if (auto r = file.open(target, offset, options.hash ? &hasher : nullptr, options.space); !r) {
            failure = std::move(r).error();
            return false;
        }
        // Before any new byte, which the file's own thread hashes.
        if (options.hash && resumed) {
            if (auto r = sha256_update_from_file(hasher, target, offset); !r) {
                failure = std::move(r).error();
                return false;
            }
        }
        // The tag goes down now, not after the body, so that a cut-off download can resume.
        if (new_tag && options.keep_tag) {
            write_sidecar(sidecar, *new_tag);
        } else if (!resumed && options.keep_tag) {
            (void)platform::remove_path(sidecar);
        }
        count = offset;
        on_progress(count, total);
        return true;
    };
    auto on_data = [&](std::string_view chunk) -> bool {
        if (chunk.empty()) return true;
        if (cancel.is_cancelled()) {
            (void)file.flush();
            file.close();
            failure = LauncherError::cancelled();
            return false;
        }
        if (options.max_bytes && (count > *options.max_bytes || chunk.size() > *options.max_bytes - count)) {
            oversize = true;
            failure = over_size(*options.max_bytes, fmt::format("more than {} bytes", *options.max_bytes));
            return false;
        }
        if (auto r = file.write(chunk); !r) {
            failure = std::move(r).error();
            return false;
        }
        count += chunk.size();
        on_progress(count, total);
        return true;
    };

    auto drop_target = [&] {
        file.close();
        (void)platform::remove_path(target);
        if (options.keep_tag) (void)platform::remove_path(sidecar);
    };
    auto sent = client.stream(req, on_head, on_data);
    if (result.bad_partial || result.split) return result;
    if (!sent || failure) {
        if (file.is_open()) (void)file.flush();
        // Bytes beyond the known size make the whole file suspect, the kept part included; a
        // part that ran out of space would keep the disk full until the next attempt.
        if (oversize || file.lacked_space()) drop_target();
        result.error = failure ? std::move(*failure) : std::move(sent).error();
        return result;
    }
    if (!file.is_open()) {
        // No body callback ever ran: a head the client did not hand over.
        result.error = LauncherError::http(fmt::format("no response body for url ({})", url));
        return result;
    }
    if (auto r = file.flush(); !r) {
        if (file.lacked_space()) drop_target();
        result.error = std::move(r).error();
        return result;
    }
    if (auto r = file.finish(); !r) {
        result.error = std::move(r).error();
        return result;
    }
    DownloadOutcome out;
    out.resumed = resumed;
    out.resumed_from = offset;
    if (options.hash) out.sha256 = hasher.finish_hex();
    result.outcome = std::move(out);
    return result;
}

}  // namespace qh::download_detail
