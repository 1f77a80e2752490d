// The application context: the constant description the shell needs before it opens a window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "base/version.hpp"

namespace qh {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // inside the application's own files
    std::string title = "Quillhaven Launcher";
    int width = 960;
    int height = 640;
    int min_width = 720;
    int min_height = 480;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool javascript = true;
};

struct PackageInfo {
    std::string name = "QuillhavenLauncher";
    std::string version = kLauncherVersion;
    std::string authors = "Quillhaven Team";
    std::string description = "Launcher for Quillhaven";
    std::string package_name = "quillhaven-launcher";
};

// Where a page call came from, as the host saw it.
struct CallSource {
    std::string window_label;
    bool local_origin = false;  // the document is the application's own page
};

// Which of the shell's own "plugin:" commands the page may call.
struct PermissionTable {
    struct Group {
        std::string name;
        std::vector<std::string> default_commands;  // the group's default set
    };
    std::vector<Group> catalogue;       // the shell's groups, in key order
    std::vector<std::string> allowed;   // resolved "plugin:<group>|<command>", sorted
    std::string window = "main";        // the only window the grants apply to
    std::vector<std::string> opener_scope;  // URL patterns open_url may open, in order

    bool allows(std::string_view command) const;
    // Nothing when the call may run; otherwise the refusal text.
    std::optional<std::string> check(std::string_view command, const CallSource& source) const;
    // True when `url` matches a pattern of the opener's scope.
    bool opener_url_allowed(std::string_view url) const;
};

struct AppContext {
    std::string product_name = "QuillhavenLauncher";
    std::string version = kLauncherVersion;
    std::string identifier = "com.quillhaven.launcher";
    std::vector<WindowConfig> windows;
    PackageInfo package;
    AssetProvider assets;
    PermissionTable permissions;
    std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA
    int icon_width = 32;
    int icon_height = 32;

    const WindowConfig* window(std::string_view label) const;
};

AppContext generate_context(EmbeddedAssets assets);
// The body of the context thread: the context of the embedded assets.
AppContext context_thread_body(EmbeddedAssets assets);

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qh
