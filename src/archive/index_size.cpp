#include "archive/index_size.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/sevenz_methods.hpp"
#include "archive/zip_reader.hpp"
#include "net/capped_get.hpp"
#include "net/download_rules.hpp"

namespace qh {
namespace {

// One request for the tail holds a zip's end records and a directory of some ten thousand
// entries, and a 7z's header with the packed form of an encoded one.
constexpr std::uint64_t kTail = 1 << 20;
// An index that keeps asking for more is not read further.
constexpr int kMaxFetches = 6;

// The archive as far as it has been fetched; a read of anything else fetches it, and a read
// near the end fetches the whole tail at once.
class RangeCache final : public SevenZipSource {
public:
    RangeCache(std::uint64_t size, const RangeFetch& fetch) : size_(size), fetch_(fetch) {}

    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* out, std::size_t length) const override {
        if (length == 0) return true;
        if (offset > size_ || length > size_ - offset) return false;
        for (const auto& [first, bytes] : chunks_) {
            if (offset >= first && offset - first + length <= bytes.size()) {
                std::memcpy(out, bytes.data() + (offset - first), length);
                return true;
            }
        }
        if (stopped_ || ++fetches_ > kMaxFetches) {
            stopped_ = true;
            return false;
        }
        std::uint64_t first = offset, end = offset + length;
        if (size_ - end < kTail) {
            first = std::min(first, size_ > kTail ? size_ - kTail : 0);
            end = size_;
        }
        auto got = fetch_(first, end - first);
        if (!got) {
            failure_ = std::move(got).error();
            stopped_ = true;
            return false;
        }
        if (!*got || (*got)->size() != end - first) {
            no_ranges_ = !*got;
            stopped_ = true;
            return false;
        }
        std::memcpy(out, (*got)->data() + (offset - first), length);
        chunks_.emplace_back(first, std::move(**got));
        return true;
    }

    bool stopped() const { return stopped_; }
    const std::optional<LauncherError>& failure() const { return failure_; }

private:
    std::uint64_t size_;
    const RangeFetch& fetch_;
    mutable std::vector<std::pair<std::uint64_t, std::string>> chunks_;
    mutable int fetches_ = 0;
    mutable bool stopped_ = false, no_ranges_ = false;
    mutable std::optional<LauncherError> failure_;
};

}  // namespace

Result<std::optional<std::uint64_t>> unpacked_size_from_index(std::uint64_t archive_size, const RangeFetch& fetch) {
    RangeCache cache(archive_size, fetch);
    // The tail first: for a zip it is all there is to read; for a 7z it holds the header.
    ZipSource zip{archive_size, [&](void* out, std::size_t length, std::uint64_t offset) {
                      errno = 0;
                      return cache.read_at(offset, out, length);
                  }};
    if (auto entries = read_zip_directory(zip)) {
        std::uint64_t total = 0;
        for (const auto& e : *entries) total += e.uncompressed_size;
        return total;
    }
    if (cache.failure()) return fail(*cache.failure());
    if (cache.stopped()) return std::optional<std::uint64_t>{};
    auto layout = read_7z_layout(cache);
    if (cache.failure()) return fail(*cache.failure());
    if (!layout || !*layout) return std::optional<std::uint64_t>{};
    std::uint64_t total = 0;
    for (const auto& f : (*layout)->files)
        if (f.has_stream) total += f.size;
    return total;
}

RangeFetch http_range_fetch(const HttpClient& client, std::string url, const CancelToken* abort) {
    return [&client, url = std::move(url), abort](std::uint64_t first, std::uint64_t length) -> Result<std::optional<std::string>> {
        http::Request req;
        req.url = url;
        req.coding = http::Coding::Identity;
        req.idempotent = true;
        req.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, first + length - 1));
        if (abort) req.keep_going = [abort] { return !abort->is_cancelled(); };
        bool ranged = false, overlong = false;
        std::optional<LauncherError> refused;
        std::string body;
        auto on_head = [&](const http::Response& head) {
            // A size that does not match the file's is the download's to find out.
            if (head.status != 416 && (refused = download_detail::status_failure(head, url))) return false;
            const auto r = download_detail::content_range(head);
            ranged = head.status == 206 && r && r->first == first && r->last == first + length - 1;
            if (ranged) body.reserve(static_cast<std::size_t>(length));
            return ranged;
        };
        auto on_data = [&](std::string_view chunk) {
            overlong = chunk.size() > length - body.size();
            if (!overlong) body.append(chunk);
            return !overlong;
        };
        auto sent = client.stream(req, on_head, on_data);
        if (abort && abort->is_cancelled()) return fail(LauncherError::cancelled());
        if (refused) return fail(std::move(*refused));
        // Anything else than exactly that range tells nothing here: the download meets the
        // same answer and says what is wrong with it.
        if (!sent || !ranged || overlong || body.size() != length) return std::optional<std::string>{};
        return std::optional<std::string>(std::move(body));
    };
}

}  // namespace qh
