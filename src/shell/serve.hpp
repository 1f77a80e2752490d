// How the application's own origin answers a request for a path: the same rules for the
// window's URI scheme and the loopback bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/assets.hpp"

namespace qh::shell {

struct ServedAsset {
    std::string path;  // the entry actually served
    std::string body;  // decoded bytes
    std::string content_type;
};

// The content type that belongs to a file's extension.
std::string_view content_type_for(std::string_view path);

// A trailing "/" is dropped and an empty path means index.html; then the path, the path with
// ".html", the path with "/index.html" and last index.html are tried, so every route of the
// page loads the page document. Nothing only when the build holds no index.html.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path);

// The application's own origin in the window; the page is served nowhere else.
inline constexpr std::string_view kAppScheme = "quillhaven";
inline constexpr std::string_view kAppOrigin = "quillhaven://localhost";

// True when `uri` is on the application's own origin (and not, say, a host that merely
// starts with the same letters).
bool is_app_origin(std::string_view uri);

// Sent with every asset. Scripts come only from the page's own files, so markup that slips
// into the page cannot run script, and no document of ours holds or is held in a frame
// (a srcdoc frame would otherwise reach the IPC handler like the page itself).
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; frame-ancestors 'none'";

}  // namespace qh::shell
