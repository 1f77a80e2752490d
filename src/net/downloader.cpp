#include "net/downloader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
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

void write_sidecar(const fs::path& sidecar, const std::string& tag) {
    std::ofstream out(sidecar, std::ios::binary | std::ios::trunc);
    out << tag;
}

// The target, and the digest of what is written to it. Bytes gather in blocks that a
// thread of the target's own writes and hashes, so that receiving, writing and hashing
// overlap; a body that fits in one block is written on the caller's thread.
class TargetFile {
public:
    ~TargetFile() { close(); }
    Status open(const fs::path& path, bool append, Sha256* hasher) {
        auto fd = platform::open_for_write(path, append ? platform::WriteOpen::Append : platform::WriteOpen::Truncate, 0644);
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

struct Attempt {
    std::optional<DownloadOutcome> outcome;
    std::optional<LauncherError> error;
    bool got_416_to_range = false;
    bool bad_partial = false;  // a 206 for another range than the one asked for
};

// "bytes FIRST-LAST/TOTAL" of a 206 answer to "bytes=START-".
bool partial_answers_request(const http::Response& head, std::uint64_t start, std::optional<std::uint64_t> length) {
    const auto range = head.header("content-range");
    if (!range) return false;
    std::string_view v = *range;
    if (!v.starts_with("bytes ")) return false;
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
    std::uint64_t first = 0, last = 0, total = 0;
    if (!number(first, '-') || !number(last, '/') || !number(total, 0)) return false;
    // The asked start, through to the end of the resource, and as long as the body says.
    if (first != start || last < first || last + 1 != total) return false;
    return !length || *length == last - first + 1;
}

Attempt attempt_download(const HttpClient& client, const std::string& url, const fs::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         bool allow_range) {
    Attempt result;
    const fs::path sidecar = meta_sidecar_path(target);
    std::uint64_t existing = 0;
    {
        if (const auto st = platform::file_stat(target, true)) existing = st->size;
    }
    const auto stored = read_stored_tag(sidecar);

    http::Request req;
    req.url = url;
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
        if (status >= 400 && status <= 599) {
            if (range_sent && status == 416) result.got_416_to_range = true;
            failure = LauncherError::http(http_status_error_text(status, head.url.empty() ? url : head.url));
            return false;
        }
        if (status < 200 || status > 299) {
            failure = LauncherError::http(fmt::format("unexpected HTTP status {} for url ({})", status, url));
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
        if (new_tag) {
            write_sidecar(sidecar, *new_tag);
        } else if (!resumed) {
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
    if (result.bad_partial) return result;
    if (!sent || failure) {
        if (file.is_open()) (void)file.flush();
        if (oversize) {
            // Bytes beyond the known size make the whole file suspect, the kept part included.
            file.close();
            std::error_code ignored;
            fs::remove(target, ignored);
            fs::remove(sidecar, ignored);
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

Result<DownloadOutcome> download_resumable(const HttpClient& client, const std::string& url, const fs::path& target,
                                           const CancelToken& cancel, const ProgressCallback& on_progress,
                                           const DownloadOptions& options) {
    auto first = attempt_download(client, url, target, cancel, on_progress, options, true);
    if (first.outcome) return std::move(*first.outcome);
    if (first.bad_partial) {
        auto whole = attempt_download(client, url, target, cancel, on_progress, options, false);
        if (whole.outcome) return std::move(*whole.outcome);
        return fail(std::move(*whole.error));
    }
    if (!first.got_416_to_range) return fail(std::move(*first.error));
    // The kept bytes no longer fit the resource (it shrank, or the part is already whole):
    // start over once from the first byte.
    QH_INFO(kTarget, "server answered 416 to a range request; restarting full download", log::display("url", std::string_view(url)));
    auto second = attempt_download(client, url, target, cancel, on_progress, options, false);
    if (second.outcome) return std::move(*second.outcome);
    return fail(std::move(*second.error));
}

}  // namespace qh
