#include "net/capped_get.hpp"

#include <algorithm>
#include <charconv>

#include "net/status_text.hpp"
#include "platform/heap.hpp"

namespace qh::http {

std::optional<std::uint64_t> declared_length(const Response& head) {
    if (head.header("transfer-encoding")) return std::nullopt;
    auto v = head.header("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

namespace {

CappedBody get_capped_once(const HttpClient& http, const Request& request, std::size_t cap, PastCap past,
                           const CappedProgress& progress) {
    CappedBody out;
    bool stopped = false;  // ended on purpose: an error status, or a body over the cap
    std::optional<std::uint64_t> declared_total;
    auto on_head = [&](const Response& head) {
        out.answered = true;
        out.head = head;
        if (is_error_status(head.status)) {
            stopped = true;
            return false;
        }
        // An encoded body's length says nothing of its decoded one.
        const auto declared = head.content_coding() ? std::optional<std::uint64_t>{} : declared_length(head);
        const std::uint64_t n = declared.value_or(0);
        if (past == PastCap::Stop && declared && n > cap) {
            out.length = n;
            out.over_cap = true;
            stopped = true;
            return false;
        }
        // Grown chunk by chunk, a large body would be copied and its memory touched afresh at
        // every doubling.
        declared_total = declared;
        if (declared && n <= cap) {
            out.body.reserve(static_cast<std::size_t>(n));
            platform::populate(out.body.data(), out.body.capacity());
        } else if (!declared) {
            // Of unknown length (a decoded one most often): room for the whole cap at once, which
            // costs address space alone until written, so that no doubling copies a body of
            // hundreds of MiB and holds both copies at once on its way to the cap.
            out.body.reserve(cap + 1);
        }
        return true;
    };
    auto on_data = [&](std::string_view chunk) {
        out.length += chunk.size();
        if (out.body.size() <= cap) out.body.append(chunk.substr(0, std::min(chunk.size(), cap + 1 - out.body.size())));
        if (progress) progress(out.length, declared_total);
        if (out.length <= cap) return true;
        out.over_cap = true;
        if (past == PastCap::Count) return true;
        stopped = true;
        return false;
    };
    auto sent = http.stream(request, on_head, on_data);
    if (sent) {
        out.head = std::move(*sent);
    } else if (!stopped) {
        out.failure = std::move(sent).error();
    }
    return out;
}

}  // namespace

CappedBody get_capped(const HttpClient& http, const Request& asked, std::size_t cap, PastCap past,
                      const CappedProgress& progress) {
    Request request = asked;
    request.coding = Coding::Decoded;
    request.idempotent = request.method == "GET";  // manifests
    // A connection lost mid-body: the manifest is asked for again, whole, a bounded number of times.
    bool lost = false;
    request.lost_after_head = request.idempotent ? &lost : nullptr;
    for (unsigned sends = 1;; ++sends) {
        lost = false;
        CappedBody out = get_capped_once(http, request, cap, past, progress);
        if (!lost || sends >= kMaxSends) return out;
    }
}

}  // namespace qh::http
