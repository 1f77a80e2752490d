// The manifest cache (cache/manifest.json with its entity tag in cache/manifest.etag) and
// the conditional fetch that revalidates it, falling back to it when the server is unreachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/http.hpp"
#include "release/manifest.hpp"
#include "data/paths.hpp"
#include "platform/read_file.hpp"

namespace qh {

struct ManifestSource {
    bool cached = false;
    std::uint64_t age_seconds = 0;  // only when cached
};

struct ManifestFetchResult {
    Manifest manifest;
    ManifestSource source;
};

// {"manifest": ..., "source": "fresh" | {"cached": {"age_seconds": n}}}
nlohmann::ordered_json to_json(const ManifestFetchResult& result);

// The fetch for a manifest base URL text (the settings' `manifest_base_url`).
Result<ManifestFetchResult> fetch_manifest_from(const AppPaths& paths, const HttpClient& http,
                                                const std::string& manifest_base_url, bool force);
Result<ManifestFetchResult> load_cached_manifest(const AppPaths& paths, const Url& base_url);
// The file's text without surrounding white space; nothing when empty or unreadable.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

// Helpers shared with the commands.
bool file_exists(const std::filesystem::path& path);

}  // namespace qh
