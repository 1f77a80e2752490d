/*
 * Turns a request path into bytes and a content type. serve_asset tries a short list of names
 * against the provider, unpacks the first hit with brotli_decode and labels it through
 * content_type_for, using the name of the entry found rather than the path requested.
 * is_app_origin is a separate text comparison, and no state is kept between calls.
 */
#include "shell/serve.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qh::shell {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    const auto slash = path.rfind('/');
    // Only the last segment is searched for a dot, so "v1.2/readme" counts as having no extension.
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    const auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path) {
    std::string path(request_path);
    if (path.ends_with('/')) path.pop_back();
    if (path.empty()) path = "index.html";

    // For "docs/" the order is "docs", "docs.html", "docs/index.html", "index.html".
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        const AssetEntry* entry = assets.find(candidate);
        if (!entry) continue;
        auto body = brotli_decode(entry->stored);
        if (!body) continue;  // a stream that does not decode counts as absent
        return ServedAsset{std::string(entry->path), std::move(*body),
                           std::string(content_type_for(entry->path))};
    }
    return std::nullopt;
}

}  // namespace qh::shell
