#include "net/download_rules.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/file_caps.hpp"
#include "base/utf8.hpp"
#include "data/paths.hpp"
#include "net/status_text.hpp"
#include "platform/read_file.hpp"

namespace qh::download_detail {
namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
    char32_t cp = 0;
    for (std::size_t i = 0, n = 0; i < s.size(); i += n)
        if ((n = decode_utf8(s, i, cp)) == 0) return false;
    return true;
}

}  // namespace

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

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::optional<std::string> usable_tag(const http::Response& head) {
    auto tag = head.header("etag");
    if (!tag || tag->size() > kEntityTagFileCap) return std::nullopt;
    for (unsigned char c : *tag)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    return tag;
}

void write_sidecar(const fs::path& sidecar, const std::string& tag) { (void)write_atomic(sidecar, tag, kEntityTagFileCap); }

LauncherError over_size(std::uint64_t max, std::string actual) {
    return LauncherError::integrity_failed(fmt::format("{} bytes", max), std::move(actual));
}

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

}  // namespace qh::download_detail
