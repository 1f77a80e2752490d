#include "net/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "data/paths.hpp"
#include "net/sha256.hpp"
#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "net/capped_get.hpp"
#include "net/status_text.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("install::downloader");
constexpr std::size_t kWritePiece = 64 * 1024;

bool valid_utf8(std::string_view s) {
    char32_t cp = 0;
    for (std::size_t i = 0, n = 0; i < s.size(); i += n)
        if ((n = decode_utf8(s, i, cp)) == 0) return false;
    return true;
}

std::optional<std::string> read_stored_tag(const fs::path& sidecar) {
    auto bytes = read_whole_file(sidecar, kEntityTagFileCap);
    if (!bytes) return std::nullopt;
    std::string text = std::move(*bytes);
    if (!valid_utf8(text)) return std::nullopt;
    const auto ws = " \t\r\n\v\f";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    const auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// What a header value may hold: no control character but the tab, no DEL.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Only visible ASCII and tabs make a tag worth keeping, and only one that its sidecar may
// hold: a longer one is not stored, and the next attempt starts over.
std::optional<std::string> usable_tag(const http::Response& head) {
    auto tag = head.header("etag");
    if (!tag || tag->size() > kEntityTagFileCap) return std::nullopt;
    for (unsigned char c : *tag)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    return tag;
}

// Replaced whole, never written through a link planted at its name; a failure only costs a
// later resume.
void write_sidecar(const fs::path& sidecar, const std::string& tag) { (void)write_atomic(sidecar, tag, kEntityTagFileCap); }

// The target, and the digest of what is written to it. Bytes gather in blocks that a
// thread of the target's own writes and hashes, so that receiving, writing and hashing
// overlap; a body that fits in one block is written on the caller's thread.
class TargetFile {
public:
    ~TargetFile() { close(); }
    Status open(const fs::path& path, bool append, Sha256* hasher) {
        auto fd = platform::open_for_write(path, append ? platform::WriteOpen::AppendNoFollow : platform::WriteOpen::TruncateNoFollow, 0644);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        fd_ = std::move(*fd);
        hasher_ = hasher;
        current_.reserve(kBlock);
        return {};
    }
    Status write(std::string_view data) {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), kBlock - current_.size());
            current_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (current_.size() == kBlock) QH_TRY(hand_over());
        }
        return {};
    }
    // Everything written so far is in the file and the digest.
    Status flush() {
        if (!current_.empty()) {
            if (worker_.joinable()) {
                QH_TRY(hand_over());
            } else {
                auto r = consume(current_);
                current_.clear();
                QH_TRY(std::move(r));
            }
        }
        std::unique_lock hold(mutex_);
        drained_.wait(hold, [&] { return full_.empty() && !busy_; });
        if (error_) return fail(*error_);
        return {};
    }
    void close() {
        if (worker_.joinable()) {
            {
                std::lock_guard hold(mutex_);
                stopping_ = true;
            }
            ready_.notify_all();
            worker_.join();
        }
        fd_.reset();
    }
    bool is_open() const { return fd_.ok(); }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kBlocks = 4;  // in flight at most, besides the one filling

    Status hand_over() {
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                auto r = consume(current_);
                current_.clear();
                return r;
            }
        }
        std::unique_lock hold(mutex_);
        room_.wait(hold, [&] { return full_.size() < kBlocks || error_; });
        if (error_) return fail(*error_);
        full_.push_back(std::move(current_));
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
        current_.clear();
        current_.reserve(kBlock);
        ready_.notify_one();
        return {};
    }

    void run() {
        std::unique_lock hold(mutex_);
        for (;;) {
            ready_.wait(hold, [&] { return !full_.empty() || stopping_; });
            if (full_.empty()) return;
            std::string block = std::move(full_.front());
            full_.pop_front();
            busy_ = true;
            const bool skip = error_.has_value();
            hold.unlock();
            Status r = skip ? Status{} : consume(block);
            hold.lock();
            busy_ = false;
            if (!r && !error_) error_ = std::move(r).error();
            block.clear();
            spare_.push_back(std::move(block));
            room_.notify_one();
            drained_.notify_all();
        }
    }

    // Written in pieces: writes of more than about 128 KiB into the page cache can be many
    // times slower per byte than smaller ones (the kernel then looks for large folios).
    Status consume(std::string_view data) {
        if (hasher_) hasher_->update(data);
        if (const int err = platform::write_all(fd_.get(), data, kWritePiece); err != 0)
            return fail(LauncherError::io_errno(err));
        return {};
    }

    platform::Fd fd_;
    Sha256* hasher_ = nullptr;
    std::string current_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_, room_, drained_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<LauncherError> error_;
};

LauncherError over_size(std::uint64_t max, std::string actual) {
    return LauncherError::integrity_failed(fmt::format("{} bytes", max), std::move(actual));
}

// Any final status but a success ends the download, as does a body in a content coding: it
// was asked for as it is, and encoded bytes are not the file's.
std::optional<LauncherError> status_failure(const http::Response& head, const std::string& url) {
    const long status = head.status;
    if (status >= 400 && status <= 599)
        return LauncherError::http(http_status_error_text(status, head.url.empty() ? url : head.url));
    if (status < 200 || status > 299)
        return LauncherError::http(fmt::format("unexpected HTTP status {} for url ({})", status, url));
    if (auto coding = head.content_coding())
        return LauncherError::http(fmt::format("url ({}) was sent with Content-Encoding {} although it was asked for "
                                               "without one; a download takes the file's own bytes only",
                                               head.url.empty() ? url : head.url, *coding));
    return std::nullopt;
}

// The first answer of a download that goes on over several connections.
struct SplitPlan {
    std::uint64_t length = 0;
    std::string tag;
    std::uint64_t start = 0;  // the bytes already in the target: a resumed download's kept prefix
};

struct Attempt {
    std::optional<DownloadOutcome> outcome;
    std::optional<LauncherError> error;
    bool got_416_to_range = false;
    bool bad_partial = false;     // a 206 for another range than the one asked for
    std::optional<SplitPlan> split;  // the head allows pieces: the body was not taken
    bool entity_changed = false;  // a piece came from another version of the file
};

// Pieces only pay off for a long body from a server that can serve them, and only a strong
// tag makes a piece's If-Range prove that it comes from the same file as the others. A 206 to
// a resume's range shows the server serves ranges; the rest from `start` on goes in pieces too.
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

struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes FIRST-LAST/TOTAL" of a 206 answer.
std::optional<ContentRange> content_range(const http::Response& head) {
    const auto range = head.header("content-range");
    if (!range) return std::nullopt;
    std::string_view v = *range;
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    auto number = [&](std::uint64_t& out, char stop) {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (ec != std::errc() || p == v.data()) return false;
        v.remove_prefix(static_cast<std::size_t>(p - v.data()));
        if (stop == 0) return v.empty();
        if (v.empty() || v.front() != stop) return false;
        v.remove_prefix(1);
        return true;
    };
    ContentRange r;
    if (!number(r.first, '-') || !number(r.last, '/') || !number(r.total, 0) || r.last < r.first) return std::nullopt;
    return r;
}

// A 206 answer to "bytes=START-": the asked start, through to the end of the resource, and as
// long as the body says.
bool partial_answers_request(const http::Response& head, std::uint64_t start, std::optional<std::uint64_t> length) {
    const auto r = content_range(head);
    if (!r || r->first != start || r->last + 1 != r->total) return false;
    return !length || *length == r->last - r->first + 1;
}

Attempt attempt_download(const HttpClient& client, const std::string& url, const fs::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         bool allow_range, bool allow_split) {
    Attempt result;
    const fs::path sidecar = meta_sidecar_path(target);
    std::uint64_t existing = 0;
    std::optional<std::string> stored;
    if (options.keep_tag) {
        if (const auto st = platform::file_stat(target, true)) existing = st->size;
        stored = read_stored_tag(sidecar);
    }

    http::Request req;
    req.url = url;
    req.coding = http::Coding::Identity;
    req.stall_timeout = options.stall_timeout;
    req.stall_min_rate = options.min_rate;
    if (const CancelToken* abort = options.abort) req.keep_going = [abort] { return !abort->is_cancelled(); };
    const bool range_sent = allow_range && existing > 0 && stored.has_value();
    if (range_sent) {
        QH_DEBUG(kTarget, "attempting range-resume", log::display("url", std::string_view(url)), log::num("existing_bytes", existing),
                 log::str("etag", *stored));
        if (!valid_header_value(*stored)) {
            result.error = LauncherError::other("invalid stored etag: failed to parse header value");
            return result;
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
        if (allow_split) {
            if (auto plan = split_plan(head, options, new_tag, total, offset)) {
                result.split = std::move(*plan);
                return false;
            }
        }
        std::error_code ec;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        if (ec) {
            failure = LauncherError::io(ec);
            return false;
        }
        if (auto r = file.open(target, resumed, options.hash ? &hasher : nullptr); !r) {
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
            std::error_code ignored;
            fs::remove(sidecar, ignored);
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

    auto sent = options.session ? options.session->stream(req, on_head, on_data) : client.stream(req, on_head, on_data);
    if (result.bad_partial || result.split) return result;
    if (!sent || failure) {
        if (file.is_open()) (void)file.flush();
        if (oversize) {
            // Bytes beyond the known size make the whole file suspect, the kept part included.
            file.close();
            std::error_code ignored;
            fs::remove(target, ignored);
            if (options.keep_tag) fs::remove(sidecar, ignored);
        }
        result.error = failure ? std::move(*failure) : std::move(sent).error();
        return result;
    }
    if (!file.is_open()) {
        // No body callback ever ran: a head the client did not hand over.
        result.error = LauncherError::http(fmt::format("no response body for url ({})", url));
        return result;
    }
    if (auto r = file.flush(); !r) {
        result.error = std::move(r).error();
        return result;
    }
    file.close();
    DownloadOutcome out;
    out.resumed = resumed;
    out.resumed_from = offset;
    if (options.hash) out.sha256 = hasher.finish_hex();
    result.outcome = std::move(out);
    return result;
}

// Several connections fill one target, each piece written at its own offset as it arrives.
// Pieces are taken in order, so the longest whole prefix (the frontier) grows at about the
// rate of all connections together, and the digest follows it: it is known when the last
// byte lands. While pieces are in flight there is no sidecar, so a process that dies leaves
// nothing to resume over holes; a failure or a cancellation cuts the target back to the
// frontier and then keeps the tag beside it, so that the next attempt resumes from there.
class SplitDownload {
public:
    SplitDownload(const HttpClient& client, const std::string& url, const fs::path& target, const CancelToken& cancel,
                  const DownloadOptions& options, SplitPlan plan)
        : client_(client), url_(url), target_(target), cancel_(cancel), options_(options), length_(plan.length),
          tag_(std::move(plan.tag)), start_(plan.start), piece_(options.piece),
          pieces_((length_ - start_ + piece_ - 1) / piece_), done_(pieces_, 0) {}

    Attempt run(const ProgressCallback& on_progress) {
        Attempt result;
        std::error_code ec;
        if (target_.has_parent_path()) fs::create_directories(target_.parent_path(), ec);
        if (ec) {
            result.error = LauncherError::io(ec);
            return result;
        }
        // A resumed target keeps its prefix, and only that: whatever lies past it is rewritten.
        auto fd = platform::open_for_write(target_, start_ > 0 ? platform::WriteOpen::InPlace : platform::WriteOpen::TruncateNoFollow, 0644);
        if (!fd) {
            result.error = LauncherError::io_errno(fd.error());
            return result;
        }
        fd_ = std::move(*fd);
        if (start_ > 0) {
            if (const int err = platform::set_file_length(fd_.get(), start_); err != 0) {
                result.error = LauncherError::io_errno(err);
                return result;
            }
        }
        // Until the file is whole, a tag beside it would let a later attempt append to holes.
        std::error_code ignored;
        if (options_.keep_tag) fs::remove(meta_sidecar_path(target_), ignored);
        platform::Fd reader;
        if (options_.hash) {
            auto r = platform::open_for_read(target_);
            if (!r) {
                result.error = LauncherError::io_errno(r.error());
                return result;
            }
            reader = std::move(*r);
        }
        on_progress(start_, length_);

        std::vector<std::thread> threads;
        const auto workers = std::min<std::uint64_t>(options_.connections, pieces_);
        for (std::uint64_t i = 0; i < workers; ++i) {
            {
                std::lock_guard hold(mutex_);
                ++running_;
            }
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                std::lock_guard hold(mutex_);
                --running_;
                break;
            }
        }
        if (threads.empty()) record(LauncherError::other("cannot start a download thread"));

        Sha256 hasher;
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
                on_progress(start_ + written, length_);
            }
            // A bounded bite, so that progress keeps flowing while the digest catches up.
            const std::uint64_t until = options_.hash ? std::min(frontier, hashed + kHashBite) : 0;
            while (hashed < until) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), until - hashed));
                if (!platform::read_exact_at(reader.get(), block.data(), n, hashed)) {
                    record(errno != 0 ? LauncherError::io_errno(errno) : LauncherError::io_message("the download target shrank"));
                    break;
                }
                hasher.update(std::string_view(block.data(), n));
                hashed += n;
            }
            if (finished && (!options_.hash || hashed == length_)) break;
        }
        stop_.store(true);
        for (auto& t : threads) t.join();

        std::lock_guard hold(mutex_);
        if (failed_) {
            // Only the whole prefix stays: bytes past a hole must never pass for the file's start.
            const std::uint64_t frontier = frontier_locked();
            const bool cut = platform::set_file_length(fd_.get(), frontier) == 0;
            fd_.reset();
            // The prefix is this very file's (every piece was asked for under its tag), so the
            // tag may stand beside it for a resume; a file changed on the server is fetched whole.
            if (cut && frontier > 0 && options_.keep_tag && !entity_changed_) write_sidecar(meta_sidecar_path(target_), tag_);
            result.error = std::move(error_);
            result.entity_changed = entity_changed_;
            return result;
        }
        if (const int err = fd_.close(); err != 0) {
            result.error = LauncherError::io_errno(err);
            return result;
        }
        if (options_.keep_tag) write_sidecar(meta_sidecar_path(target_), tag_);
        DownloadOutcome out;
        out.resumed = start_ > 0;
        out.resumed_from = start_;
        if (options_.hash) out.sha256 = hasher.finish_hex();
        result.outcome = std::move(out);
        return result;
    }

private:
    static constexpr std::size_t kFlush = 256 * 1024;  // per connection, written at once
    static constexpr std::size_t kHashBlock = 1 << 20;
    static constexpr std::uint64_t kHashBite = 8 << 20;

    std::uint64_t piece_first(std::uint64_t index) const { return start_ + index * piece_; }
    std::uint64_t piece_length(std::uint64_t index) const {
        return std::min(length_, piece_first(index) + piece_) - piece_first(index);
    }

    std::uint64_t frontier_locked() {
        while (front_ < pieces_ && done_[front_] == piece_length(front_)) ++front_;
        return front_ == pieces_ ? length_ : piece_first(front_) + done_[front_];
    }

    // The first failure is the answer and stops every connection.
    void record(LauncherError error, bool changed = false) {
        {
            std::lock_guard hold(mutex_);
            if (!failed_) {
                failed_ = true;
                error_ = std::move(error);
                entity_changed_ = changed;
            }
        }
        stop_.store(true);
        moved_.notify_all();
    }

    void work() {
        http::Session session(client_);
        std::string buffer;
        buffer.reserve(kFlush);
        for (;;) {
            std::uint64_t index = 0;
            {
                std::lock_guard hold(mutex_);
                if (failed_ || next_ == pieces_) break;
                index = next_++;
            }
            if (!fetch_piece(session, index, buffer)) break;
        }
        {
            std::lock_guard hold(mutex_);
            --running_;
        }
        moved_.notify_all();
    }

    bool fetch_piece(http::Session& session, std::uint64_t index, std::string& buffer) {
        const std::uint64_t first = piece_first(index), want = piece_length(index), last = first + want - 1;
        http::Request req;
        req.url = url_;
        req.coding = http::Coding::Identity;
        req.stall_timeout = options_.stall_timeout;
        req.stall_min_rate = options_.min_rate;
        req.keep_going = [this] { return !stop_.load() && !(options_.abort && options_.abort->is_cancelled()); };
        req.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, last));
        req.headers.emplace_back("If-Range", tag_);

        std::optional<LauncherError> failure;
        bool changed = false;
        std::uint64_t got = 0;  // in the file
        buffer.clear();
        auto flush = [&] {
            if (buffer.empty()) return true;
            if (const int err = platform::write_all_at(fd_.get(), buffer, first + got, kWritePiece); err != 0) {
                failure = LauncherError::io_errno(err);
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
            const long status = head.status;
            if ((failure = status_failure(head, url_))) return false;
            // Anything but this very range of this very file (a 200 says the tag no longer holds).
            const auto range = content_range(head);
            changed = status != 206 || head.header("etag") != tag_ || !range || range->first != first ||
                      range->last != last || range->total != length_ || http::declared_length(head) != want;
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
        auto sent = session.stream(req, on_head, on_data);
        if (sent && !failure && !changed && flush() && got != want)
            failure = LauncherError::http(fmt::format("a range of url ({}) ended early", url_));
        if (sent && !failure && !changed) return true;
        if (changed) {
            record(LauncherError::http(fmt::format("url ({}) changed on the server during the download", url_)), true);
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
    const std::uint64_t pieces_;
    platform::Fd fd_;
    std::atomic<bool> stop_{false};

    std::mutex mutex_;
    std::condition_variable moved_;
    std::vector<std::uint64_t> done_;  // bytes of each piece in the file
    std::uint64_t next_ = 0;           // the next piece to take
    std::uint64_t front_ = 0;          // the first piece not yet whole
    std::uint64_t written_ = 0;
    std::size_t running_ = 0;
    bool failed_ = false;
    bool entity_changed_ = false;
    std::optional<LauncherError> error_;
};

}  // namespace

fs::path meta_sidecar_path(const fs::path& target) {
    fs::path p = target;
    p += ".meta";
    return p;
}

void remove_download_sidecar(const fs::path& target) {
    std::error_code ec;
    fs::remove(meta_sidecar_path(target), ec);
}

std::uint64_t resumable_length(const fs::path& target) {
    if (!read_stored_tag(meta_sidecar_path(target))) return 0;
    const auto st = platform::file_stat(target, true);
    return st ? st->size : 0;
}

Result<DownloadOutcome> download_resumable(const HttpClient& client, const std::string& url, const fs::path& target,
                                           const CancelToken& cancel, const ProgressCallback& on_progress,
                                           const DownloadOptions& options) {
    bool allow_first_range = true;
    // A target as long as the whole file may be the whole file: its digest says so without a
    // request (a range from its end would only earn a 416 and the whole file again).
    if (options.keep_tag && options.max_bytes && options.expected_sha256) {
        const auto st = platform::file_stat(target, true);
        if (st && st->size == *options.max_bytes) {
            auto digest = sha256_file(target);
            if (!digest) return fail(std::move(digest).error());
            if (*digest == *options.expected_sha256) {
                on_progress(st->size, st->size);
                DownloadOutcome out{.resumed = true, .resumed_from = st->size};
                if (options.hash) out.sha256 = std::move(*digest);
                return out;
            }
            QH_INFO(kTarget, "kept download does not match its digest; restarting full download",
                    log::display("url", std::string_view(url)));
            allow_first_range = false;
        }
    }
    auto fetch = [&](bool allow_range) {
        auto head = attempt_download(client, url, target, cancel, on_progress, options, allow_range, true);
        if (!head.split) return head;
        auto pieces = SplitDownload(client, url, target, cancel, options, std::move(*head.split)).run(on_progress);
        if (!pieces.entity_changed) return pieces;
        // Pieces of two versions never make one file: the current one is fetched whole.
        QH_INFO(kTarget, "file changed on the server during a download in pieces; restarting full download",
                log::display("url", std::string_view(url)));
        return attempt_download(client, url, target, cancel, on_progress, options, false, false);
    };
    auto first = fetch(allow_first_range);
    if (first.outcome) return std::move(*first.outcome);
    if (first.bad_partial) {
        auto whole = fetch(false);
        if (whole.outcome) return std::move(*whole.outcome);
        return fail(std::move(*whole.error));
    }
    if (!first.got_416_to_range) return fail(std::move(*first.error));
    // The kept bytes no longer fit the resource (it shrank, or the part is already whole):
    // start over once from the first byte.
    QH_INFO(kTarget, "server answered 416 to a range request; restarting full download", log::display("url", std::string_view(url)));
    auto second = fetch(false);
    if (second.outcome) return std::move(*second.outcome);
    return fail(std::move(*second.error));
}

}  // namespace qh
