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

// What every step of one attempt is asked.
struct Job {
    const HttpClient& client;
    const std::string& url;
    const fs::path& target;
    fs::path sidecar;
    const CancelToken& cancel;
    const ProgressCallback& on_progress;
    const DownloadOptions& options;
    AttemptRoads roads;
};

// What a target left by an earlier attempt offers this one.
struct KeptTarget {
    std::uint64_t bytes = 0;
    std::optional<std::string> tag;
    std::optional<KeptPieces> pieces;
};

KeptTarget survey_kept(const Job& job) {
    KeptTarget kept;
    if (!job.options.keep_tag) return kept;
    kept.tag = read_stored_tag(job.sidecar);
    kept.pieces = read_kept_pieces(job.target);
    // The holes of a download in pieces are filled only by pieces under its own tag; any
    // other road starts from its whole prefix.
    if (kept.pieces &&
        !(job.roads.resume && job.roads.pieces && kept.tag && resume_plan(job.options, *kept.tag, 0, kept.pieces)))
        kept.pieces.reset();
    if (!kept.pieces) drop_kept_pieces(job.target);
    if (const auto st = platform::file_stat(job.target, true)) kept.bytes = st->size;
    return kept;
}

struct ResumeDecision {
    bool range = false;            // the request asks for the rest after the kept bytes
    std::optional<Attempt> ended;  // settled before any request: pieces at once, or a failure
};

ResumeDecision decide_resume(const Job& job, const KeptTarget& kept) {
    ResumeDecision decision;
    if (!job.roads.resume || kept.bytes == 0 || !kept.tag) return decision;
    QH_DEBUG(kTarget, "attempting range-resume", log::display("url", std::string_view(job.url)),
             log::num("existing_bytes", kept.bytes), log::str("etag", *kept.tag));
    if (!valid_header_value(*kept.tag)) {
        decision.ended = Attempt{.error = LauncherError::other("invalid stored etag: failed to parse header value")};
        return decision;
    }
    if (job.roads.pieces) {
        if (auto plan = resume_plan(job.options, *kept.tag, kept.bytes, kept.pieces)) {
            std::uint64_t have = plan->start;
            for (const ByteRange& r : plan->kept) have += r.length;
            if (job.options.space) {
                if (auto room = job.options.space->require(plan->length - have, job.target.filename().string()); !room) {
                    decision.ended = Attempt{.error = std::move(room).error()};
                    return decision;
                }
            }
            decision.ended = Attempt{.split = std::move(*plan)};
            return decision;
        }
    }
    decision.range = true;
    return decision;
}

// A 206 answer to "bytes=START-": the asked start, through to the end of the resource, and as
// long as the body says.
bool partial_answers_request(const http::Response& head, std::uint64_t start, std::optional<std::uint64_t> length) {
    const auto r = content_range(head);
    if (!r || r->first != start || r->last + 1 != r->total) return false;
    return !length || *length == r->last - r->first + 1;
}

void log_range_refused(const std::string& url) {
    QH_INFO(kTarget, "server returned 200 to a range request; restarting full download",
            log::display("url", std::string_view(url)));
}

// The transfer of one attempt: its head, its body chunk by chunk, and what its end leaves.
class OneStream {
public:
    OneStream(const Job& job, const KeptTarget& kept, const ResumeDecision& decision)
        : job_(job), existing_(kept.bytes), range_sent_(decision.range) {
        if (range_sent_) stored_tag_ = *kept.tag;
    }
    OneStream(const OneStream&) = delete;
    OneStream& operator=(const OneStream&) = delete;

    Attempt run() {
        auto sent = job_.client.stream(
            request(), [this](const http::Response& head) { return take_head(head); },
            [this](std::string_view chunk) { return take_chunk(chunk); });
        return end(std::move(sent));
    }

private:
    http::Request request() {
        http::Request req;
        req.url = job_.url;
        req.coding = http::Coding::Identity;
        req.stall_timeout = job_.options.stall_timeout;
        req.stall_min_rate = job_.options.min_rate;
        req.idempotent = true;
        req.lost_after_head = &result_.connection_lost;
        // Cancel ends the transfer at once, also while it waits for its head or a stalled body.
        req.keep_going = [&cancel = job_.cancel, abort = job_.options.abort] {
            return !cancel.is_cancelled() && !(abort && abort->is_cancelled());
        };
        if (range_sent_) {
            req.headers.emplace_back("Range", fmt::format("bytes={}-", existing_));
            req.headers.emplace_back("If-Range", stored_tag_);
        }
        return req;
    }

    bool refuse(LauncherError error) {
        failure_ = std::move(error);
        return false;
    }

    // False ends the transfer: a refusal, a handover to pieces, or a target that cannot be had.
    bool take_head(const http::Response& head) {
        if (!accept_status(head) || !measure(head) || !make_room()) return false;
        const auto new_tag = usable_tag(head);
        if (job_.roads.pieces) {
            if (auto plan = split_plan(head, job_.options, new_tag, total_, offset_)) {
                result_.split = std::move(*plan);
                return false;
            }
        }
        if (!open_target(new_tag)) return false;
        count_ = offset_;
        job_.on_progress(count_, total_);
        return true;
    }

    bool accept_status(const http::Response& head) {
        if (auto refused = status_failure(head, job_.url)) {
            if (range_sent_ && head.status == 416) result_.got_416_to_range = true;
            return refuse(std::move(*refused));
        }
        if (range_sent_ && head.status == 206 && !partial_answers_request(head, existing_, http::declared_length(head))) {
            // Appending these bytes would corrupt the file: fetch it whole instead.
            log_range_refused(job_.url);
            result_.bad_partial = true;
            return false;
        }
        return true;
    }

    // Where the body starts in the target, and how long the whole file is said to be.
    bool measure(const http::Response& head) {
        resumed_ = range_sent_ && head.status == 206;
        offset_ = resumed_ ? existing_ : 0;
        if (auto len = http::declared_length(head)) total_ = *len + offset_;
        const auto& max = job_.options.max_bytes;
        if (max && total_ && *total_ > *max) {
            oversize_ = true;
            return refuse(over_size(*max, fmt::format("a Content-Length of {} bytes", *total_ - offset_)));
        }
        if (range_sent_ && head.status != 206) log_range_refused(job_.url);
        return true;
    }

    bool make_room() {
        // The folder first: the space guard asks the file system it is on.
        if (job_.target.has_parent_path()) {
            if (const std::error_code ec = platform::make_folders(job_.target.parent_path()))
                return refuse(LauncherError::io(ec));
        }
        platform::SpaceGuard* space = job_.options.space;
        const auto size = total_ ? total_ : job_.options.max_bytes;
        if (!space || !size) return true;
        // Bytes that are not continued would only be cut away: they count as free.
        if (!resumed_ && existing_ > 0) {
            (void)platform::remove_path(job_.target);
            if (job_.options.keep_tag) (void)platform::remove_path(job_.sidecar);
        }
        const std::uint64_t rest = *size > offset_ ? *size - offset_ : 0;
        if (auto room = space->require(rest, job_.target.filename().string()); !room) return refuse(std::move(room).error());
        return true;
    }

    bool open_target(const std::optional<std::string>& new_tag) {
        const DownloadOptions& options = job_.options;
        if (auto r = file_.open(job_.target, offset_, options.hash ? &hasher_ : nullptr, options.space); !r)
            return refuse(std::move(r).error());
        // Before any new byte, which the file's own thread hashes.
        if (options.hash && resumed_) {
            if (auto r = sha256_update_from_file(hasher_, job_.target, offset_); !r) return refuse(std::move(r).error());
        }
        // The tag goes down now, not after the body, so that a cut-off download can resume.
        if (new_tag && options.keep_tag) {
            write_sidecar(job_.sidecar, *new_tag);
        } else if (!resumed_ && options.keep_tag) {
            (void)platform::remove_path(job_.sidecar);
        }
        return true;
    }

    bool take_chunk(std::string_view chunk) {
        if (chunk.empty()) return true;
        if (job_.cancel.is_cancelled()) {
            (void)file_.flush();
            file_.close();
            return refuse(LauncherError::cancelled());
        }
        const auto& max = job_.options.max_bytes;
        if (max && (count_ > *max || chunk.size() > *max - count_)) {
            oversize_ = true;
            return refuse(over_size(*max, fmt::format("more than {} bytes", *max)));
        }
        if (auto r = file_.write(chunk); !r) return refuse(std::move(r).error());
        count_ += chunk.size();
        job_.on_progress(count_, total_);
        return true;
    }

    void drop_target() {
        file_.close();
        (void)platform::remove_path(job_.target);
        if (job_.options.keep_tag) (void)platform::remove_path(job_.sidecar);
    }

    Attempt end(Result<http::Response> sent) {
        if (result_.bad_partial || result_.split) return std::move(result_);
        if (!sent || failure_) {
            if (file_.is_open()) (void)file_.flush();
            // Bytes beyond the known size make the whole file suspect, the kept part included; a
            // part that ran out of space would keep the disk full until the next attempt.
            if (oversize_ || file_.lacked_space()) drop_target();
            result_.error = failure_ ? std::move(*failure_) : std::move(sent).error();
            return std::move(result_);
        }
        if (auto closed = close_target(); !closed) {
            result_.error = std::move(closed).error();
            return std::move(result_);
        }
        DownloadOutcome out;
        out.resumed = resumed_;
        out.resumed_from = offset_;
        if (job_.options.hash) out.sha256 = hasher_.finish_hex();
        result_.outcome = std::move(out);
        return std::move(result_);
    }

    Status close_target() {
        // No body callback ever ran: a head the client did not hand over.
        if (!file_.is_open()) return fail(LauncherError::http(fmt::format("no response body for url ({})", job_.url)));
        if (auto r = file_.flush(); !r) {
            if (file_.lacked_space()) drop_target();
            return r;
        }
        return file_.finish();
    }

    const Job& job_;
    const std::uint64_t existing_;
    const bool range_sent_;
    std::string stored_tag_;

    Attempt result_;
    TargetFile file_;
    Sha256 hasher_;
    std::optional<LauncherError> failure_;
    bool oversize_ = false;
    bool resumed_ = false;
    std::uint64_t offset_ = 0, count_ = 0;
    std::optional<std::uint64_t> total_;
};

}  // namespace

Attempt attempt_download(const HttpClient& client, const std::string& url, const fs::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         AttemptRoads roads) {
    const Job job{client, url, target, meta_sidecar_path(target), cancel, on_progress, options, roads};
    const KeptTarget kept = survey_kept(job);
    ResumeDecision decision = decide_resume(job, kept);
    if (decision.ended) return std::move(*decision.ended);
    OneStream stream(job, kept, decision);
    return stream.run();
}

}  // namespace qh::download_detail
