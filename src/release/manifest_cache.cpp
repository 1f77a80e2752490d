#include "release/manifest_cache.hpp"

#include <algorithm>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"
#include "net/capped_get.hpp"
#include "net/status_text.hpp"
#include "base/utf8.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::manifest");

// Two fetches at once must leave the manifest and its tag from one answer: the pair is
// written, and read for a conditional request, under this lock.
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

// Unicode White_Space, as UTF-8 sequences.
std::size_t white_space_len(std::string_view s, bool at_end) {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
        "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
        "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto sp : kSpaces)
        if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
    return 0;
}

// Visible ASCII and tab only; anything else counts as no tag.
// A tag longer than its file may hold is not kept: the next fetch is then unconditional.
bool usable_etag(std::string_view v) {
    return v.size() <= kEntityTagFileCap && std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::uint64_t age_of(const fs::path& p) {
    const auto written = platform::modified_time(p);
    if (!written) return 0;
    auto now = fs::file_time_type::clock::now();
    if (now < *written) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *written).count());
}

}  // namespace

bool file_exists(const fs::path& p) { return platform::file_stat(p, true).has_value(); }

std::optional<std::string> read_trimmed_text(const fs::path& path) {
    auto text = read_whole_file(path, kEntityTagFileCap);
    if (!text || !valid_utf8(*text)) return std::nullopt;
    std::string_view s = *text;
    while (auto n = white_space_len(s, false)) s.remove_prefix(n);
    while (auto n = white_space_len(s, true)) s.remove_suffix(n);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

nlohmann::ordered_json to_json(const ManifestFetchResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["manifest"] = write_manifest(r.manifest);
    if (r.source.cached) {
        nlohmann::ordered_json age = nlohmann::ordered_json::object();
        age["age_seconds"] = r.source.age_seconds;
        nlohmann::ordered_json cached = nlohmann::ordered_json::object();
        cached["cached"] = std::move(age);
        j["source"] = std::move(cached);
    } else {
        j["source"] = "fresh";
    }
    return j;
}

Result<ManifestFetchResult> load_cached_manifest(const AppPaths& paths, const Url& base_url) {
    const fs::path file = cached_manifest_path(paths.root);
    QH_TRY_ASSIGN(auto body, read_whole_file(file, kMaxManifestBytes));
    QH_TRY_ASSIGN(auto manifest, parse_and_validate_manifest(body, base_url));
    return ManifestFetchResult{std::move(manifest), ManifestSource{true, age_of(file)}};
}

Result<ManifestFetchResult> fetch_manifest_from(const AppPaths& paths, const HttpClient& http,
                                                const std::string& manifest_base_url, bool force) {
    if (manifest_base_url.empty()) return fail(LauncherError::no_manifest_url());
    QH_TRY_ASSIGN(auto base, Url::parse(manifest_base_url));
    auto url = base.join_keeping_query("manifest.json");
    if (!url) return fail(url.error());

    const fs::path cache_file = cached_manifest_path(paths.root);
    const fs::path etag_file = manifest_etag_path(paths.root);

    http::Request request;
    request.url = url->str();
    // A header value with control characters is never sent (it could add header lines); the
    // request is refused like one the client cannot carry.
    std::optional<std::string> refused;
    if (!force) {
        std::lock_guard lock(cache_mutex());
        if (file_exists(cache_file)) {
            if (auto tag = read_trimmed_text(etag_file)) {
                const bool carriable = std::none_of(tag->begin(), tag->end(), [](char c) {
                    auto b = static_cast<unsigned char>(c);
                    return (b < 0x20 && b != '\t') || b == 0x7f;
                });
                if (carriable) request.headers.emplace_back("If-None-Match", *tag);
                else refused = fmt::format("invalid If-None-Match header value for {}", request.url);
            }
        }
    }

    // The body is counted whole but kept only up to one byte over the limit, so an
    // oversized answer costs no more memory than a valid one and is refused with its length.
    http::CappedBody got;
    if (refused) got.failure = LauncherError::http(*refused);
    else got = http::get_capped(http, request, kMaxManifestBytes, http::PastCap::Count);
    const long status = got.head.status;
    std::optional<std::string> etag;
    if (auto tag = got.head.header("etag"); tag && usable_etag(*tag)) etag = *tag;

    if (!got.answered) {
        std::string message = got.failure ? got.failure->text() : std::string("no response");
        if (!file_exists(cache_file)) return fail(LauncherError::offline_no_cache(message));
        QH_WARN(kTarget, fmt::format("manifest fetch failed: {} - falling back to cache", message));
        return load_cached_manifest(paths, base);
    }
    if (status == 304) {
        QH_INFO(kTarget, "manifest not modified; using cached copy");
        return load_cached_manifest(paths, base);
    }
    if (http::is_error_status(status))
        return fail(LauncherError::http(http_status_error_text(status, got.head.url)));
    if (got.failure) {
        const auto& e = *got.failure;
        return fail(e.kind() == ErrorKind::Http ? e : LauncherError::http(e.display()));
    }

    if (got.over_cap) return fail(manifest_too_large(got.length));
    const std::string& body = got.body;
    QH_TRY_ASSIGN(auto manifest, parse_and_validate_manifest(body, base));

    {
        std::lock_guard lock(cache_mutex());
        QH_TRY(write_atomic(cache_file, body, kMaxManifestBytes));
        if (etag) {
            QH_TRY(write_atomic(etag_file, *etag, kEntityTagFileCap));
        } else {
            (void)platform::remove_path(etag_file);
        }
    }
    QH_INFO(kTarget, "manifest fetched", log::num("versions", manifest.versions.size()));
    return ManifestFetchResult{std::move(manifest), ManifestSource{}};
}

}  // namespace qh
