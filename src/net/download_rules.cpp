/*
 * Reads and writes the small records that let a later attempt continue a download, and judges the
 * head of an answer. A target can have two text files beside it: one holds just the entity tag,
 * while the `.pieces` one also holds the length, the whole prefix and the ranges written past it.
 * The writer and the reader of the pieces record share one line format, and the reader gives up
 * the whole record at the first thing that does not fit. No state is kept between calls, so what
 * one attempt tells the next lies on disk.
 */
#include "net/download_rules.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/file_caps.hpp"
#include "base/utf8.hpp"
#include "data/paths.hpp"
#include "net/status_text.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"

namespace qh::download_detail {
namespace fs = std::filesystem;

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

// The loop variable is unsigned so that bytes from 0x80 up pass; as negative chars they would fall
// below 0x20 and be refused.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::optional<std::string> usable_tag(const http::Response& head) {
    auto tag = head.header("etag");
    // The same cap bounds read_stored_tag, so a tag accepted here is not too long to be read back.
    if (!tag || tag->size() > kEntityTagFileCap) return std::nullopt;
    for (unsigned char c : *tag)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    return tag;
}

void write_sidecar(const fs::path& sidecar, const std::string& tag) { (void)write_atomic(sidecar, tag, kEntityTagFileCap); }

namespace {

constexpr std::size_t kPiecesFileCap = 1u << 20;
constexpr std::string_view kPiecesHeader = "quillhaven-pieces 1";

// Takes one number off the front of `text`, so calls in a row read successive fields: "10 4" gives
// 10 and leaves " 4". A sign, an empty field or a value past 64 bits fails.
bool read_number(std::string_view& text, std::uint64_t& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// A last line without its newline counts as none, so a record cut off in the middle of a line is
// refused rather than read with a shortened number.
std::optional<std::string_view> next_line(std::string_view& text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    return line;
}

}  // namespace

fs::path pieces_sidecar_path(const fs::path& target) {
    fs::path p = target;
    p += ".pieces";
    return p;
}

std::optional<KeptPieces> read_kept_pieces(const fs::path& target) {
    auto bytes = read_whole_file(pieces_sidecar_path(target), kPiecesFileCap);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    KeptPieces kept;
    const auto header = next_line(text);
    auto sizes = next_line(text);
    const auto tag = next_line(text);
    if (!header || *header != kPiecesHeader || !sizes || !tag || tag->empty() || !valid_utf8(*tag) ||
        !valid_header_value(*tag))
        return std::nullopt;
    kept.tag = std::string(*tag);
    // A prefix equal to the length is refused too: nothing would be left to fetch. This also rules
    // out a length of 0.
    if (!read_number(*sizes, kept.length) || !read_number(*sizes, kept.prefix) || !sizes->empty() ||
        kept.prefix >= kept.length)
        return std::nullopt;
    // `end` is where the bytes known so far stop. With length 100 and prefix 10, "20 5" is taken
    // and moves it to 25; "25 5" after that is refused because it touches, and "90 20" because
    // only 10 bytes remain there. That room is found by subtraction, after the check on `first`,
    // so that huge numbers cannot wrap around.
    std::uint64_t end = kept.prefix;
    while (!text.empty()) {
        auto line = next_line(text);
        ByteRange r;
        if (!line || !read_number(*line, r.first) || !read_number(*line, r.length) || !line->empty()) return std::nullopt;
        // In order and apart (a range that touched the one before would have been one), within the file.
        if (r.length == 0 || r.first <= end || r.first > kept.length || r.length > kept.length - r.first) return std::nullopt;
        end = r.first + r.length;
        kept.ranges.push_back(r);
    }
    // The target holds every byte the ranges name.
    const auto st = platform::file_stat(target, false);
    if (!st || st->kind != platform::FileKind::Regular || st->size < end || st->size < kept.prefix) return std::nullopt;
    return kept;
}

// The ranges are written as given: one out of order or touching its neighbour makes
// read_kept_pieces refuse the whole record later.
bool write_kept_pieces(const fs::path& target, const KeptPieces& kept) {
    std::string text = fmt::format("{}\n{} {}\n{}\n", kPiecesHeader, kept.length, kept.prefix, kept.tag);
    for (const ByteRange& r : kept.ranges) text += fmt::format("{} {}\n", r.first, r.length);
    return write_atomic(pieces_sidecar_path(target), text, kPiecesFileCap).has_value();
}

void drop_kept_pieces(const fs::path& target) {
    const fs::path sidecar = pieces_sidecar_path(target);
    // Only a definite "not there" returns early. Without this return, an ordinary partial target
    // that has no record would be deleted below.
    if (const auto there = platform::exists_nofollow(sidecar); there && !*there) return;
    // Without a readable record the whole target goes: its bytes past the prefix are not known.
    const auto kept = read_kept_pieces(target);
    // The target is cut before its record goes. In the other order, a stop in between would leave
    // a file with holes and nothing to tell of them, and resumable_length would count its full
    // size.
    bool cut = false;
    if (kept) {
        if (auto f = platform::open_for_write(target, platform::WriteOpen::InPlace, 0644))
            cut = platform::set_file_length(f->get(), kept->prefix) == 0;
    }
    if (!cut) (void)platform::remove_path(target);
    (void)platform::remove_path(sidecar);
}

LauncherError over_size(std::uint64_t max, std::string actual) {
    return LauncherError::integrity_failed(fmt::format("{} bytes", max), std::move(actual));
}

// A 416 is a failure here like any other error status, so a caller that treats it apart must look
// at the status first. A 206 passes, and its range is left to content_range.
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

std::optional<ContentRange> content_range(const http::Response& head) {
    const auto range = head.header("content-range");
    if (!range) return std::nullopt;
    std::string_view v = *range;
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    // Reads one number and the character that must follow it; a `stop` of 0 means the text must
    // end there.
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
    // The calls run left to right, each eating its part: "bytes 100-199/1000" gives 100, 199 and
    // 1000. `last` is inclusive, so "0-0" is one byte. An unknown total ("*") is no number and
    // yields none.
    if (!number(r.first, '-') || !number(r.last, '/') || !number(r.total, 0) || r.last < r.first) return std::nullopt;
    return r;
}

}  // namespace qh::download_detail
