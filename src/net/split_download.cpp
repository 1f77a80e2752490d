#include "net/split_download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "net/capped_get.hpp"
#include "net/sha256.hpp"
#include "platform/fd.hpp"
#include "platform/file_writer.hpp"
#include "platform/paths.hpp"
#include "rt/threads.hpp"

namespace qh::download_detail {
namespace fs = std::filesystem;

std::optional<SplitPlan> split_plan(const http::Response& head, const DownloadOptions& options,
                                    const std::optional<std::string>& tag, std::optional<std::uint64_t> length,
                                    std::uint64_t start) {
    if (options.connections < 2 || options.piece == 0 || !length || !tag || *length < start) return std::nullopt;
    if (tag->starts_with("W/") || (*length - start) / options.piece < 2) return std::nullopt;
    if (head.status == 200) {
        const auto ranges = head.header("accept-ranges");
        if (start != 0 || !ranges || *ranges != "bytes") return std::nullopt;
    } else if (head.status != 206 || start == 0) {
        return std::nullopt;
    }
    return SplitPlan{*length, *tag, start};
}

std::optional<SplitPlan> resume_plan(const DownloadOptions& options, const std::string& tag, std::uint64_t start,
                                     const std::optional<KeptPieces>& kept) {
    if (options.connections < 2 || options.piece == 0 || !options.max_bytes) return std::nullopt;
    const std::uint64_t length = *options.max_bytes;
    if (tag.starts_with("W/")) return std::nullopt;
    if (kept) {
        // Whatever is left, in pieces: the holes are known only to this road.
        if (kept->tag != tag || kept->length != length) return std::nullopt;
        return SplitPlan{length, tag, kept->prefix, kept->ranges};
    }
    if (start == 0 || length <= start || (length - start) / options.piece < 2) return std::nullopt;
    return SplitPlan{length, tag, start, {}};
}

namespace {

// Several connections fill one target, each piece written at its own offset as it arrives.
// Pieces are taken in order, so the longest whole prefix (the frontier) grows at about the
// rate of all connections together, and the digest follows it: it is known when the last
// byte lands. A download that can resume in pieces (of known size) keeps a record of what is
// written, the frontier and each piece's bytes past it, beside the target as it goes, with the
// tag, so that a process that dies keeps its pieces; a failure or a cancellation writes the
// record once more at its end, and the next attempt fetches only the holes (the target is cut
// back to the frontier where no record can be kept).
class SplitDownload {
public:
    SplitDownload(const HttpClient& client, const std::string& url, const fs::path& target, const CancelToken& cancel,
                  const DownloadOptions& options, SplitPlan plan)
        : client_(client), url_(url), target_(target), cancel_(cancel), options_(options), length_(plan.length),
          tag_(std::move(plan.tag)), start_(plan.start), piece_(options.piece), kept_(std::move(plan.kept)),
          pieces_(holes(start_, length_, kept_, piece_)), done_(pieces_.size(), 0) {
        kept_bytes_ = 0;
        for (const ByteRange& r : kept_) kept_bytes_ += r.length;
    }

    Attempt run(const ProgressCallback& on_progress) {
        auto reader = open_target();
        if (!reader) return Attempt{.error = std::move(reader).error()};
        on_progress(start_ + kept_bytes_, length_);
        Sha256 hasher;
        {
            rt::Threads connections, recorder;
            start_connections(connections, recorder);
            follow(on_progress, reader->get(), hasher);
            stop_connections(connections, recorder);
        }
        std::lock_guard hold(mutex_);
        if (failed_) return end_failed();
        return end_whole(hasher);
    }

private:
    // The target ready for the pieces, and a reader of it for the digest when one is asked for.
    Result<platform::Fd> open_target() {
        if (target_.has_parent_path()) {
            if (const std::error_code ec = platform::make_folders(target_.parent_path())) return fail(LauncherError::io(ec));
        }
        // The folder as the caller named it; the target itself never through a link.
        QH_TRY_ASSIGN(auto folder, platform::WriteFolder::open(target_.has_parent_path() ? target_.parent_path() : ".", true));
        folder_.emplace(std::move(folder));
        // A resumed target keeps its prefix and its kept ranges, an empty prefix included;
        // whatever else lies past the prefix is rewritten.
        const bool keep = start_ > 0 || !kept_.empty();
        using Open = platform::FileWriteOptions::Open;
        QH_TRY_ASSIGN(auto whole,
                      platform::FileWriter::create(*folder_, std::span(&name_, 1), name_,
                                                   {.open = keep ? Open::Keep : Open::Truncate, .start = start_, .writeback = false}));
        whole_.emplace(std::move(whole));
        // Past the prefix only the kept ranges stay; without any, nothing does.
        if (kept_.empty()) QH_TRY(whole_->cut_here());
        // Until the file is whole, a tag beside it without the record of its holes would let
        // a later attempt append to them. What is kept now is recorded at once, so that the
        // tag may stay; otherwise the tag goes first, the record after it.
        if (options_.keep_tag) {
            tagged_ = keeps_record() && (start_ > 0 || !kept_.empty()) &&
                      write_kept_pieces(target_, {tag_, length_, start_, kept_});
            if (!tagged_) drop_sidecars();
        }
        if (!options_.hash) return platform::Fd{};
        auto reader = platform::open_for_read(target_);
        if (!reader) return fail(LauncherError::io_errno(reader.error()));
        return std::move(*reader);
    }

    void start_connections(rt::Threads& connections, rt::Threads& recorder) {
        const auto workers = std::min<std::uint64_t>(options_.connections, pieces_.size());
        for (std::uint64_t i = 0; i < workers; ++i) {
            {
                std::lock_guard hold(mutex_);
                ++running_;
            }
            if (!connections.start([this] { work(); })) {
                std::lock_guard hold(mutex_);
                --running_;
                break;
            }
        }
        if (connections.size() == 0) record(LauncherError::other("cannot start a download thread"));
        if (keeps_record() && connections.size() != 0) (void)recorder.start([this] { keep_record(); });
    }

    // Progress as the pieces land, and the digest along the whole prefix, until every
    // connection is done or one failed.
    void follow(const ProgressCallback& on_progress, int reader, Sha256& hasher) {
        std::vector<char> block(options_.hash ? kHashBlock : 0);
        std::uint64_t reported = 0, hashed = 0;
        for (;;) {
            std::uint64_t written = 0, frontier = 0;
            bool finished = false;
            {
                std::unique_lock hold(mutex_);
                moved_.wait(hold, [&] {
                    return failed_ || running_ == 0 || written_ != reported || (options_.hash && frontier_locked() > hashed);
                });
                if (failed_) break;
                written = written_;
                frontier = frontier_locked();
                finished = running_ == 0;
            }
            if (written != reported) {
                reported = written;
                on_progress(start_ + kept_bytes_ + written, length_);
            }
            // A bounded bite, so that progress keeps flowing while the digest catches up.
            const std::uint64_t until = options_.hash ? std::min(frontier, hashed + kHashBite) : 0;
            while (hashed < until) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), until - hashed));
                if (!platform::read_exact_at(reader, block.data(), n, hashed)) {
                    record(errno != 0 ? LauncherError::io_errno(errno) : LauncherError::io_message("the download target shrank"));
                    break;
                }
                hasher.update(std::string_view(block.data(), n));
                hashed += n;
            }
            if (finished && (!options_.hash || hashed == length_)) break;
        }
    }

    void stop_connections(rt::Threads& connections, rt::Threads& recorder) {
        stop_.store(true);
        connections.join();
        {
            std::lock_guard hold(mutex_);
            recording_ = false;
        }
        moved_.notify_all();
        recorder.join();
    }

    // Under the lock, after every connection ended.
    Attempt end_failed() {
        Attempt result;
        if (lacked_space_.load()) {
            // Kept, it would hold the disk at its limit until a next attempt that cannot fit either.
            whole_.reset();
            if (options_.keep_tag) drop_sidecars();
            (void)platform::remove_path(target_);
            result.error = std::move(error_);
            return result;
        }
        const std::uint64_t frontier = frontier_locked();
        // The prefix and the pieces are this very file's (every piece was asked for under its
        // tag), so the tag may stand beside them for a resume, with the record of what lies
        // past the prefix; a file changed on the server is fetched whole.
        // Only a download of known size resumes in pieces (resume_plan), so only it keeps them.
        if (keeps_record() && !entity_changed_) {
            const KeptPieces kept{tag_, length_, frontier, written_past(frontier)};
            if (!kept.ranges.empty()) {
                // The pieces' last bytes on disk before the record that names them; when they
                // cannot be synced, the last record kept on the way (if any) still holds.
                const bool synced = platform::sync_data(whole_->fd()) == 0;
                whole_.reset();
                if (synced && write_kept_pieces(target_, kept)) write_sidecar(meta_sidecar_path(target_), tag_);
                result.error = std::move(error_);
                return result;
            }
        }
        // Only the whole prefix stays: bytes past a hole must never pass for the file's start,
        // nor may a record kept on the way still name them.
        if (options_.keep_tag) drop_sidecars();
        const bool cut = platform::set_file_length(whole_->fd(), frontier) == 0;
        whole_.reset();
        if (cut && frontier > 0 && options_.keep_tag && !entity_changed_) write_sidecar(meta_sidecar_path(target_), tag_);
        result.error = std::move(error_);
        result.entity_changed = entity_changed_;
        return result;
    }

    Attempt end_whole(Sha256& hasher) {
        Attempt result;
        if (auto closed = whole_->finish(); !closed) {
            result.error = std::move(closed).error();
            return result;
        }
        if (options_.keep_tag) {
            // The file is whole: a record kept on the way names holes it no longer has.
            (void)platform::remove_path(pieces_sidecar_path(target_));
            write_sidecar(meta_sidecar_path(target_), tag_);
        }
        DownloadOutcome out;
        out.resumed = start_ > 0 || !kept_.empty();
        out.resumed_from = start_ + kept_bytes_;
        if (options_.hash) out.sha256 = hasher.finish_hex();
        result.outcome = std::move(out);
        return result;
    }

    static constexpr std::size_t kFlush = 256 * 1024;  // per connection, written at once
    static constexpr std::size_t kHashBlock = 1 << 20;
    static constexpr std::uint64_t kHashBite = 8 << 20;
    // What a process that dies loses at most of what it wrote: about this long or this much.
    static constexpr std::chrono::milliseconds kRecordEvery{1000};
    static constexpr std::uint64_t kRecordBytes = 16 << 20;

    // Only a download of known size resumes in pieces (resume_plan), so only it keeps a record.
    bool keeps_record() const { return options_.keep_tag && options_.max_bytes == length_; }

    void drop_sidecars() {
        (void)platform::remove_path(meta_sidecar_path(target_));
        (void)platform::remove_path(pieces_sidecar_path(target_));
    }

    // While connections run: what is written goes on disk, then the record that names it
    // (replaced whole), then the tag beside it, which a resume reads first. A sync that fails
    // leaves the record as it was, naming only bytes synced before.
    void keep_record() {
        std::unique_lock hold(mutex_);
        std::uint64_t recorded = written_;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            moved_.wait_until(hold, last + kRecordEvery,
                              [&] { return !recording_ || failed_ || written_ - recorded >= kRecordBytes; });
            if (!recording_ || failed_) return;
            last = std::chrono::steady_clock::now();
            if (written_ == recorded) continue;
            const std::uint64_t frontier = frontier_locked();
            if (frontier == length_) return;
            KeptPieces kept{tag_, length_, frontier, written_past(frontier)};
            recorded = written_;
            hold.unlock();
            const bool synced = platform::sync_data(whole_->fd()) == 0;
            if (synced && write_kept_pieces(target_, kept) && !tagged_) {
                write_sidecar(meta_sidecar_path(target_), tag_);
                tagged_ = true;
            }
            hold.lock();
        }
    }

    // The holes of [start, length) between the kept ranges, each cut into pieces of at most `piece`.
    static std::vector<ByteRange> holes(std::uint64_t start, std::uint64_t length, const std::vector<ByteRange>& kept,
                                        std::uint64_t piece) {
        std::vector<ByteRange> out;
        auto cut = [&](std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t at = from; at < to; at += std::min(piece, to - at)) out.push_back({at, std::min(piece, to - at)});
        };
        std::uint64_t at = start;
        for (const ByteRange& r : kept) {
            cut(at, r.first);
            at = r.first + r.length;
        }
        cut(at, length);
        return out;
    }
    std::uint64_t piece_first(std::uint64_t index) const { return pieces_[index].first; }
    std::uint64_t piece_length(std::uint64_t index) const { return pieces_[index].length; }

    // The written ranges past `frontier`, the kept ones and what each piece wrote, in order and
    // joined where they touch. Under the mutex: a piece counts only bytes already written.
    std::vector<ByteRange> written_past(std::uint64_t frontier) const {
        std::vector<ByteRange> all;
        for (const ByteRange& r : kept_)
            if (r.first > frontier) all.push_back(r);
        for (std::size_t i = front_; i < pieces_.size(); ++i)
            if (done_[i] > 0 && piece_first(i) > frontier) all.push_back({piece_first(i), done_[i]});
        std::sort(all.begin(), all.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
        std::vector<ByteRange> joined;
        for (const ByteRange& r : all) {
            if (!joined.empty() && joined.back().first + joined.back().length >= r.first) {
                joined.back().length = std::max(joined.back().length, r.first + r.length - joined.back().first);
            } else {
                joined.push_back(r);
            }
        }
        // A range that reaches back to the frontier is the prefix's, not past it.
        if (!joined.empty() && joined.front().first <= frontier) joined.erase(joined.begin());
        return joined;
    }

    std::uint64_t frontier_locked() {
        while (front_ < pieces_.size() && done_[front_] == piece_length(front_)) ++front_;
        return front_ == pieces_.size() ? length_ : piece_first(front_) + done_[front_];
    }

    enum class Cause : std::uint8_t { Failure, EntityChanged };
    // The first failure is the answer and stops every connection.
    void record(LauncherError error, Cause cause = Cause::Failure) {
        {
            std::lock_guard hold(mutex_);
            if (!failed_) {
                failed_ = true;
                error_ = std::move(error);
                entity_changed_ = cause == Cause::EntityChanged;
            }
        }
        stop_.store(true);
        moved_.notify_all();
    }

    void work() {
        std::string buffer;
        buffer.reserve(kFlush);
        for (;;) {
            std::uint64_t index = 0;
            {
                std::lock_guard hold(mutex_);
                if (failed_ || next_ == pieces_.size()) break;
                index = next_++;
            }
            if (!fetch_piece(index, buffer)) break;
        }
        {
            std::lock_guard hold(mutex_);
            --running_;
        }
        moved_.notify_all();
    }

    http::Request piece_request(std::uint64_t first, std::uint64_t last) const {
        http::Request req;
        req.url = url_;
        req.coding = http::Coding::Identity;
        req.stall_timeout = options_.stall_timeout;
        req.stall_min_rate = options_.min_rate;
        req.idempotent = true;
        req.keep_going = [this] {
            return !stop_.load() && !cancel_.is_cancelled() && !(options_.abort && options_.abort->is_cancelled());
        };
        req.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, last));
        req.headers.emplace_back("If-Range", tag_);
        return req;
    }

    // This very range of this very file, nothing else (a 200 says the tag no longer holds).
    bool answers_piece(const http::Response& head, std::uint64_t first, std::uint64_t last) const {
        const auto range = content_range(head);
        return head.status == 206 && head.header("etag") == tag_ && range && range->first == first && range->last == last &&
               range->total == length_ && http::declared_length(head) == last - first + 1;
    }

    bool fetch_piece(std::uint64_t index, std::string& buffer) {
        const std::uint64_t first = piece_first(index), want = piece_length(index), last = first + want - 1;
        std::optional<LauncherError> failure;
        bool changed = false;
        std::uint64_t got = 0;  // in the file
        buffer.clear();
        // Each piece has a writer of its own from the piece's first byte on; the guard is shared.
        auto writer = platform::FileWriter::create(*folder_, std::span(&name_, 1), name_,
                                                   {.open = platform::FileWriteOptions::Open::Keep,
                                                    .start = first,
                                                    .space = options_.space,
                                                    .writeback = false});
        if (!writer) {
            record(std::move(writer).error());
            return false;
        }
        auto flush = [&] {
            if (buffer.empty()) return true;
            if (auto r = writer->write(buffer); !r) {
                if (writer->lacked_space()) lacked_space_.store(true);
                failure = std::move(r).error();
                return false;
            }
            got += buffer.size();
            {
                std::lock_guard hold(mutex_);
                done_[index] = got;
                written_ += buffer.size();
            }
            moved_.notify_all();
            buffer.clear();
            return true;
        };
        auto on_head = [&](const http::Response& head) {
            if ((failure = status_failure(head, url_))) return false;
            changed = !answers_piece(head, first, last);
            return !changed;
        };
        auto on_data = [&](std::string_view chunk) {
            if (chunk.empty()) return true;
            if (stop_.load()) return false;
            if (cancel_.is_cancelled()) {
                failure = LauncherError::cancelled();
                return false;
            }
            if (chunk.size() > want - got - buffer.size()) {
                failure = LauncherError::http(fmt::format("more bytes than the range asked for from url ({})", url_));
                return false;
            }
            buffer.append(chunk);
            return buffer.size() < kFlush || flush();
        };
        auto sent = client_.stream(piece_request(first, last), on_head, on_data);
        if (sent && !failure && !changed && flush() && got != want)
            failure = LauncherError::http(fmt::format("a range of url ({}) ended early", url_));
        if (sent && !failure && !changed) {
            if (auto closed = writer->finish(); !closed) failure = std::move(closed).error();
        }
        if (sent && !failure && !changed) return true;
        // What came of this range before it stopped is this very file's (its head was checked,
        // each chunk within it): it goes down, so that a resume in pieces keeps it.
        if (!changed && !buffer.empty()) {
            auto first_failure = std::move(failure);
            failure.reset();
            (void)flush();
            if (first_failure || !sent) failure = std::move(first_failure);
        }
        if (changed) {
            record(LauncherError::http(fmt::format("url ({}) changed on the server during the download", url_)),
                   Cause::EntityChanged);
        } else if (failure) {
            record(std::move(*failure));
        } else if (!stop_.load()) {
            record(std::move(sent).error());
        }
        return false;
    }

    const HttpClient& client_;
    const std::string& url_;
    const fs::path& target_;
    const CancelToken& cancel_;
    const DownloadOptions& options_;
    const std::uint64_t length_;
    const std::string tag_;
    const std::uint64_t start_;
    const std::uint64_t piece_;
    const std::vector<ByteRange> kept_;    // written before, past the prefix
    const std::vector<ByteRange> pieces_;  // what is left to fetch, in order
    std::uint64_t kept_bytes_ = 0;
    const std::string name_ = target_.filename().string();
    std::optional<platform::WriteFolder> folder_;
    std::optional<platform::FileWriter> whole_;  // from the kept prefix on: cut back on a failure
    std::atomic<bool> stop_{false};
    std::atomic<bool> lacked_space_{false};  // a write found no room

    std::mutex mutex_;
    std::condition_variable moved_;
    std::vector<std::uint64_t> done_;  // bytes of each piece in the file
    std::uint64_t next_ = 0;           // the next piece to take
    std::uint64_t front_ = 0;          // the first piece not yet whole
    std::uint64_t written_ = 0;
    std::size_t running_ = 0;
    bool failed_ = false;
    bool recording_ = true;
    bool tagged_ = false;  // the tag beside the target, with a record (keep_record's own)
    bool entity_changed_ = false;
    std::optional<LauncherError> error_;
};

}  // namespace

Attempt download_in_pieces(const HttpClient& client, const std::string& url, const fs::path& target,
                           const CancelToken& cancel, const DownloadOptions& options, SplitPlan plan,
                           const ProgressCallback& on_progress) {
    return SplitDownload(client, url, target, cancel, options, std::move(plan)).run(on_progress);
}

}  // namespace qh::download_detail
