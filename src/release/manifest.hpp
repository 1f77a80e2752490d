// The release manifest: its records, the reading and validation that every manifest passes
// before anything uses it, and its JSON form for the page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/file_caps.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/time_codec.hpp"
#include "base/url.hpp"

namespace qh {

inline constexpr std::uint32_t kMaxSchemaVersion = 1;
// The one platform key the launcher installs.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

struct Product {
    std::string id;
    std::string name;
};

struct ChannelInfo {
    std::string latest_version;
};

// One version's build for one platform: an archive (file, size_bytes, sha256 together), a
// package manifest, or both. `file` and `package_manifest` hold the unresolved texts.
struct PlatformArtifact {
    std::optional<std::string> file;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<std::string> package_manifest;
    std::string client_exe;
    std::optional<std::string> server_exe;
};

// Maps are ordered by the keys' UTF-8 bytes (std::string compares as unsigned char).
using PlatformMap = std::map<std::string, PlatformArtifact>;

struct ManifestVersion {
    std::string version;  // as written; it parses as a semantic version
    std::optional<std::string> channel;
    UtcDateTime released_at;
    std::optional<std::string> release_notes_md;
    bool yanked = false;
    PlatformMap platforms;
};

struct LauncherArtifact {
    std::string file;
    std::uint64_t size_bytes = 0;
    std::string sha256;
};

struct LauncherUpdateInfo {
    std::string latest_version;
    std::map<std::string, LauncherArtifact> platforms;
};

struct Manifest {
    std::uint32_t schema_version = 0;
    Product product;
    UtcDateTime generated_at;
    std::map<std::string, ChannelInfo> channels;
    std::vector<ManifestVersion> versions;  // document order
    std::optional<LauncherUpdateInfo> launcher;
};

// The reading and writing declarations of the records (field order is the key order).
inline const auto& json_record(json::tag<Product>) {
    static const auto r = json::record<Product>("Product", json::required("id", &Product::id),
                                                json::required("name", &Product::name));
    return r;
}
inline const auto& json_record(json::tag<ChannelInfo>) {
    static const auto r =
        json::record<ChannelInfo>("ChannelInfo", json::required("latest_version", &ChannelInfo::latest_version));
    return r;
}
inline const auto& json_record(json::tag<PlatformArtifact>) {
    static const auto r = json::record<PlatformArtifact>(
        "PlatformArtifact", json::optional("file", &PlatformArtifact::file),
        json::optional("size_bytes", &PlatformArtifact::size_bytes),
        json::optional("sha256", &PlatformArtifact::sha256),
        json::optional("package_manifest", &PlatformArtifact::package_manifest),
        json::required("client_exe", &PlatformArtifact::client_exe),
        json::optional("server_exe", &PlatformArtifact::server_exe));
    return r;
}
inline const auto& json_record(json::tag<ManifestVersion>) {
    static const auto r = json::record<ManifestVersion>(
        "ManifestVersion", json::required("version", &ManifestVersion::version),
        json::optional("channel", &ManifestVersion::channel),
        json::required("released_at", &ManifestVersion::released_at, DateTimeCodec{}),
        json::optional("release_notes_md", &ManifestVersion::release_notes_md),
        json::defaulted("yanked", &ManifestVersion::yanked, false),
        json::required("platforms", &ManifestVersion::platforms));
    return r;
}
inline const auto& json_record(json::tag<LauncherArtifact>) {
    static const auto r = json::record<LauncherArtifact>(
        "LauncherArtifact", json::required("file", &LauncherArtifact::file),
        json::required("size_bytes", &LauncherArtifact::size_bytes),
        json::required("sha256", &LauncherArtifact::sha256));
    return r;
}
inline const auto& json_record(json::tag<LauncherUpdateInfo>) {
    static const auto r = json::record<LauncherUpdateInfo>(
        "LauncherUpdateInfo", json::required("latest_version", &LauncherUpdateInfo::latest_version),
        json::required("platforms", &LauncherUpdateInfo::platforms));
    return r;
}
inline const auto& json_record(json::tag<Manifest>) {
    static const auto r = json::record<Manifest>(
        "Manifest", json::required("schema_version", &Manifest::schema_version),
        json::required("product", &Manifest::product),
        json::required("generated_at", &Manifest::generated_at, DateTimeCodec{}),
        json::defaulted("channels", &Manifest::channels, std::map<std::string, ChannelInfo>{}),
        json::required("versions", &Manifest::versions), json::optional("launcher", &Manifest::launcher));
    return r;
}

// Size limit, strict reading, then every rule in order; the first failure is returned.
Result<Manifest> parse_and_validate_manifest(std::string_view body, const Url& base_url);
// The refusal of a manifest body of `length` bytes, more than kMaxManifestBytes.
LauncherError manifest_too_large(std::uint64_t length);

// The reading step alone (kind "json" on failure), and the rules alone.
Result<Manifest> read_manifest(std::string_view body);
Status validate_manifest(const Manifest& manifest, const Url& base_url);

// Nothing for 64 lowercase hexadecimal characters, otherwise what is wrong.
std::optional<std::string> check_sha256_text(std::string_view text);

// The page's form: every key in declaration order, absent values as null, dates in UTC, and
// locations with credentials redacted.
nlohmann::ordered_json write_manifest(const Manifest& manifest);

// The entry an install of `version` uses: the first with that text, in document order; none
// when no entry has it. When the manifest lists the version more than once, the choice is
// logged with what tells that entry from the others.
const ManifestVersion* find_install_entry(const Manifest& manifest, std::string_view version);

// The "windows-x86_64" artifact of a version, compared byte for byte.
const PlatformArtifact* lookup_platform_artifact(const PlatformMap& platforms);

}  // namespace qh
