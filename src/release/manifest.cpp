/*
 * Turns the bytes of a release manifest into checked records and serves lookups and a page-ready
 * JSON form from them. parse_and_validate_manifest is the full path in: size limit, then
 * read_manifest, then validate_manifest, which hands each artifact and the optional launcher
 * section to the local checkers. The first failure travels back up through the QH_TRY macros, so
 * one bad entry refuses the whole manifest. The base URL matters throughout, because artifact
 * locations are judged by the scheme they resolve to. No state is kept between calls.
 */
#include "release/manifest.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/semver.hpp"
#include "data/paths.hpp"
#include "log/log.hpp"

namespace qh {
namespace {

// The resolved URL's scheme, or the resolution error (kind "url").
Result<std::string> resolved_scheme(const Url& base, std::string_view reference) {
    QH_TRY_ASSIGN(auto url, base.join(reference));
    return url.scheme();
}

// Checks one platform's build, whatever its key, so a malformed entry for a platform that is not
// installed here still fails the manifest.
Status check_artifact(const ManifestVersion& v, const std::string& key, const PlatformArtifact& a, const Url& base) {
    auto bad = [&](std::string_view what) {
        return fail(LauncherError::invalid_manifest(fmt::format("version {} platform {}: {}", v.version, key, what)));
    };
    if (auto path = validate_file_path(a.client_exe); !path) return bad(fmt::format("client_exe: {}", path.error()));
    if (a.server_exe)
        if (auto path = validate_file_path(*a.server_exe); !path) return bad(fmt::format("server_exe: {}", path.error()));

    const bool has_file = a.file.has_value();
    // All three must be present or all absent: with file and sha256 set but size_bytes missing,
    // the first comparison is true != false and the entry is refused. Past this point has_file
    // alone vouches for sha256, which is dereferenced below.
    if (has_file != a.size_bytes.has_value() || has_file != a.sha256.has_value())
        return bad("archive fields must include `file`, `size_bytes`, and `sha256` together");
    if (!has_file && !a.package_manifest)
        return bad("needs either `file` (with size_bytes + sha256) or `package_manifest`");

    // The scheme is tested after resolving, so a relative reference inherits the base URL's scheme
    // and fails if that is not https.
    auto https_only = [&](std::string_view reference) -> Status {
        QH_TRY_ASSIGN(auto scheme, resolved_scheme(base, reference));
        if (scheme != "https") return bad(fmt::format("only https:// URLs allowed (got {})", scheme));
        return {};
    };
    if (has_file) {
        if (auto msg = check_sha256_text(*a.sha256)) return bad(*msg);
        if (auto path = validate_relative_path(*a.file); !path) return bad(fmt::format("file: {}", path.error()));
        QH_TRY(https_only(*a.file));
    }
    // Not an else branch: an artifact may carry both an archive and a package manifest, and then
    // both are checked.
    if (a.package_manifest) {
        if (auto path = validate_relative_path(*a.package_manifest); !path)
            return bad(fmt::format("package_manifest: {}", path.error()));
        QH_TRY(https_only(*a.package_manifest));
    }
    return {};
}

// File and sha256 are plain strings in these records, so no test for a partial archive is needed
// as in check_artifact. An empty platform map passes.
Status check_launcher(const LauncherUpdateInfo& l, const Url& base) {
    if (auto v = parse_semver(l.latest_version); !v)
        return fail(LauncherError::invalid_manifest(
            fmt::format("launcher.latest_version '{}': invalid semver: {}", l.latest_version, v.error())));
    for (const auto& [key, a] : l.platforms) {
        auto bad = [&](std::string_view what) {
            return fail(LauncherError::invalid_manifest(fmt::format("launcher platform {}: {}", key, what)));
        };
        if (auto path = validate_relative_path(a.file); !path) return bad(fmt::format("file: {}", path.error()));
        if (auto msg = check_sha256_text(a.sha256)) return bad(*msg);
        QH_TRY_ASSIGN(auto scheme, resolved_scheme(base, a.file));
        if (scheme != "https") return bad(fmt::format("only https:// URLs allowed (got {})", scheme));
    }
    return {};
}

}  // namespace

// The result reads the other way round from a Status: a value is the complaint, and nullopt means
// the text passed. Length is tested first so that a truncated digest is reported by its size.
std::optional<std::string> check_sha256_text(std::string_view text) {
    if (text.size() != 64) return fmt::format("sha256 must be 64 hex chars (got {})", text.size());
    if (!is_sha256_hex(text)) return std::string("sha256 must be lowercase hex");
    return std::nullopt;
}

Status validate_manifest(const Manifest& m, const Url& base) {
    if (m.schema_version > kMaxSchemaVersion)
        return fail(LauncherError::invalid_manifest(fmt::format(
            "unsupported schema_version {} (launcher supports up to {})", m.schema_version, kMaxSchemaVersion)));
    if (m.versions.empty()) return fail(LauncherError::invalid_manifest("manifest contains no versions"));
    for (const auto& v : m.versions) {
        // The parsed value is used only as a test; the version text stays as written. Repeated
        // versions are not refused here, and find_install_entry settles them.
        if (auto sv = parse_semver(v.version); !sv)
            return fail(
                LauncherError::invalid_manifest(fmt::format("version '{}': invalid semver: {}", v.version, sv.error())));
        for (const auto& [key, a] : v.platforms) QH_TRY(check_artifact(v, key, a, base));
    }
    if (m.launcher) QH_TRY(check_launcher(*m.launcher, base));
    return {};
}

// Takes a length instead of the body because fetch_manifest_from keeps only part of an oversized
// answer but knows its full size.
LauncherError manifest_too_large(std::uint64_t length) {
    return LauncherError::invalid_manifest(fmt::format("manifest too large: {} bytes > {} max", length, kMaxManifestBytes));
}

Result<Manifest> parse_and_validate_manifest(std::string_view body, const Url& base_url) {
    // Comes before parsing so that an oversized body costs no parsing work; a body of exactly
    // kMaxManifestBytes is accepted.
    if (body.size() > kMaxManifestBytes) return fail(manifest_too_large(body.size()));
    auto manifest = read_manifest(body);
    if (!manifest) return manifest;
    QH_TRY(validate_manifest(*manifest, base_url));
    return manifest;
}

Result<Manifest> read_manifest(std::string_view body) {
    auto m = json::parse<Manifest>(body);
    if (!m) return fail(m.error().to_launcher_error());
    return std::move(*m);
}

// Redaction is done on a copy, so the caller's manifest keeps the locations as they were read.
nlohmann::ordered_json write_manifest(const Manifest& m) {
    // The page sees no credentials: an artifact named by an absolute URL shows it redacted.
    Manifest shown = m;
    auto redact = [](std::optional<std::string>& location) {
        if (location) location = redact_url(*location);
    };
    for (auto& v : shown.versions)
        for (auto& [key, a] : v.platforms) {
            redact(a.file);
            redact(a.package_manifest);
        }
    if (shown.launcher)
        for (auto& [key, a] : shown.launcher->platforms) a.file = redact_url(a.file);
    return json::to_json(shown);
}

// The returned pointer refers into m.versions, so it is valid only while that manifest lives and
// its vector is unchanged. The match is on exact text, and the yanked flag plays no part.
const ManifestVersion* find_install_entry(const Manifest& m, std::string_view version) {
    const ManifestVersion* first = nullptr;
    std::size_t listed = 0;
    for (const auto& v : m.versions) {
        if (v.version != version) continue;
        // The loop goes on after the first match, since the count decides whether the warning is
        // logged.
        if (!first) first = &v;
        ++listed;
    }
    if (listed > 1) {
        const PlatformArtifact* a = lookup_platform_artifact(first->platforms);
        std::string what = "no windows-x86_64 artifact";
        if (a && a->file) what = fmt::format("archive {} sha256 {}", *a->file, a->sha256.value_or(""));
        else if (a && a->package_manifest) what = fmt::format("package manifest {}", *a->package_manifest);
        QH_WARN(QH_TARGET("commands::install"),
                fmt::format("version {} is listed {} times in the manifest; installing the first, released {}, {}",
                            version, listed, format_rfc3339(first->released_at), what),
                log::str("version", std::string(version)));
    }
    return first;
}

// Returns nullptr when the key is absent; otherwise the pointer lives as long as that map entry.
// The key is copied into a std::string because the map's default comparator cannot search by
// string_view.
const PlatformArtifact* lookup_platform_artifact(const PlatformMap& platforms) {
    auto it = platforms.find(std::string(kPlatformKey));
    return it == platforms.end() ? nullptr : &it->second;
}

}  // namespace qh
