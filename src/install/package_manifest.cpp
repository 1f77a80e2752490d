#include "install/package_manifest.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "data/paths.hpp"
#include "net/capped_get.hpp"
#include "net/status_text.hpp"
#include "release/manifest.hpp"
#include "rt/worker_group.hpp"

namespace qh {
namespace {

struct CappedAnswer {
    std::string body;
    std::chrono::microseconds waited{0};  // for the head, as http::Response::waited
    bool multiplexed = false;
};

// The whole body, held to `cap` bytes. A status from 400 to 599 is Http; any other status
// hands its body on.
Result<CappedAnswer> fetch_capped(const HttpClient& http, const std::string& url, std::size_t cap, const CancelToken& cancel,
                                  const http::CappedProgress& progress) {
    http::Request req;
    req.url = url;
    req.keep_going = [&cancel] { return !cancel.is_cancelled(); };
    auto got = http::get_capped(http, req, cap, http::PastCap::Stop, progress);
    if (got.over_cap)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest is larger than the limit of {} bytes", cap)));
    if (got.failure) return fail(std::move(*got.failure));
    if (http::is_error_status(got.head.status))
        return fail(LauncherError::http(http_status_error_text(got.head.status, got.head.url)));
    return CappedAnswer{std::move(got.body), got.head.waited, got.head.multiplexed};
}

// The first component as relative_path_components gives it ("/" and "\\" separate, "." is
// skipped), without making the list.
std::string_view first_component(std::string_view path) {
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") return part;
        start = end + 1;
    }
    return {};
}

// Each entry's digest and path, checked on every usable core for a large manifest: each
// entry's checks stand alone. The first bad entry in manifest order is the answer.
Status check_entries(const std::vector<PackageFile>& files) {
    constexpr std::size_t kStretch = 4096;
    const std::size_t n = files.size();
    return rt::for_each_item(n, kStretch, rt::workers_for(n, kStretch), [&](std::size_t i) -> Status {
        const PackageFile& f = files[i];
        if (!is_sha256_hex(f.sha256)) return fail(LauncherError::invalid_manifest(fmt::format("bad sha256 for {}", f.path)));
        if (auto ok = check_package_path(f.path); !ok)
            return fail(LauncherError::invalid_manifest(fmt::format("file path {}: {}", debug_quote(f.path), ok.error())));
        return {};
    });
}

// One path, in its plain form, given two different objects could never verify: the record
// would hold both. The same path twice with one object is linked twice, the same bytes. An
// open-addressed table of entry numbers: no allocation per entry, for lists of many files.
Status check_one_object_per_path(const std::vector<PackageFile>& files) {
    const std::size_t n = files.size();
    std::vector<std::string_view> plain(n);
    std::deque<std::string> rewritten;  // stable, for the views into it
    std::vector<std::size_t> slots(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), 0);  // entry + 1
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view path = files[i].path;
        if (!plain_relative_path(path)) path = rewritten.emplace_back(plain_relative_form(path));
        plain[i] = path;
        for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
            if (slots[at] == 0) {
                slots[at] = i + 1;
                break;
            }
            const std::size_t seen = slots[at] - 1;
            if (plain[seen] != path) continue;
            if (files[seen].sha256 == files[i].sha256) break;
            return fail(LauncherError::invalid_manifest(fmt::format(
                "file path {} is listed twice with different sha256: {} and {}", debug_quote(files[i].path),
                files[seen].sha256, files[i].sha256)));
        }
    }
    return {};
}

}  // namespace

// Beyond the safe relative path rule: control characters (a NUL the rule refuses itself), and
// the launcher's own record as the first component.
std::expected<void, std::string> check_package_path(std::string_view path) {
    if (auto ok = validate_relative_path(path); !ok) return ok;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return std::unexpected(fmt::format("contains the control character U+{:04X}", c));
    if (first_component(path) == kInstallRecordName)
        return std::unexpected(fmt::format("the launcher keeps {} for itself", kInstallRecordName));
    return {};
}

Result<PackageManifest> read_checked_manifest(const std::string& body, const std::string& version) {
    auto parsed = read_package_manifest(body);
    if (!parsed) return fail(LauncherError::invalid_manifest(fmt::format("package manifest: {}", parsed.error())));
    const PackageManifest& m = *parsed;
    if (m.schema_version != 1)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest schema_version {} (need 1)", m.schema_version)));
    if (m.files.empty()) return fail(LauncherError::invalid_manifest("package manifest has no files"));
    if (m.version != version)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest version {} does not match requested {}", m.version, version)));
    if (m.platform != kPlatformKey)
        return fail(LauncherError::invalid_manifest(
            fmt::format("package manifest platform {} does not match requested {}", m.platform, kPlatformKey)));
    QH_TRY(check_entries(m.files));
    QH_TRY(check_one_object_per_path(m.files));
    // The plan's total must not wrap: no version holds 2^64 bytes.
    std::uint64_t total = 0;
    for (const auto& f : m.files) {
        if (f.size_bytes > std::numeric_limits<std::uint64_t>::max() - total)
            return fail(LauncherError::invalid_manifest("package manifest sizes add up to more than 2^64 - 1 bytes"));
        total += f.size_bytes;
    }
    return std::move(*parsed);
}

Result<FetchedPackageManifest> fetch_package_manifest(const HttpClient& http, const std::string& url, std::size_t cap,
                                                      const std::string& version, const CancelToken& cancel,
                                                      const http::CappedProgress& progress) {
    QH_TRY_ASSIGN(auto body, fetch_capped(http, url, cap, cancel, progress));
    QH_TRY_ASSIGN(auto manifest, read_checked_manifest(body.body, version));
    return FetchedPackageManifest{std::move(manifest), body.waited, body.multiplexed};
}

}  // namespace qh
