/*
 * Builds the constant application context and decides which page calls and URLs it permits. The
 * command groups are flattened into one sorted list of full command names, which a permission
 * check searches after it has compared the window and the origin. URLs for the opener are matched
 * against wildcard patterns instead. Nothing here changes a context once it has been built.
 */
#include "app/context.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qh {
namespace {

// The shell's command groups with their default sets. "core:default" is the union of the
// first nine; the page gets core:default and opener:default, all query-like. The window
// group grants no command that moves, resizes, closes or retitles; the opener no open_path.
std::vector<PermissionTable::Group> catalogue() {
    return {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
          "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
          "title"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
    };
}

PermissionTable build_permissions() {
    PermissionTable t;
    t.catalogue = catalogue();
    for (const auto& group : t.catalogue) {
        for (const auto& command : group.default_commands) {
            t.allowed.push_back(fmt::format("plugin:{}|{}", group.name, command));
        }
    }
    // allows() does a binary search and needs this order. The groups do not supply it: opener
    // comes after window in the catalogue. Code that adds to the list later must sort it again.
    std::sort(t.allowed.begin(), t.allowed.end());
    t.window = "main";
    t.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return t;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point: linear enough for short patterns.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The wildcard test comes before the literal one, so a '*' in the text is not mistaken for
        // a literal match that would use up the pattern's '*'.
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing; star and mark record where to resume if that proves
            // too short.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the pattern after it is
            // tried again. With "a*bc" and "abbc", 'c' fails against the second 'b', mark goes
            // from 1 to 2, and "bc" then matches the rest. Earlier stars need no retry, since
            // their shortest match leaves the most text.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PermissionTable::allows(std::string_view command) const {
    return std::binary_search(allowed.begin(), allowed.end(), command);
}

// The first failing test decides the refusal text, so a call from the wrong window is told about
// the window even when its command is not allowed either.
std::optional<std::string> PermissionTable::check(std::string_view command, const CallSource& source) const {
    if (source.window_label != window)
        return fmt::format("{} not allowed on window \"{}\"", command, source.window_label);
    if (!source.local_origin) return fmt::format("{} not allowed from a remote origin", command);
    if (!allows(command)) return fmt::format("{} not allowed by the permission table", command);
    return std::nullopt;
}

bool PermissionTable::opener_url_allowed(std::string_view url) const {
    // Control characters never belong in a URL handed to the desktop.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    return std::any_of(opener_scope.begin(), opener_scope.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

// The result points into windows, so it is valid only while that vector is unchanged and the
// context lives. The first window with the label wins; an unknown label gives null.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppContext generate_context(EmbeddedAssets assets) {
    AppContext c;
    c.product_name = "QuillhavenLauncher";
    c.version = kLauncherVersion;
    c.identifier = "com.quillhaven.launcher";
    // The default label "main" must equal the window named in build_permissions; if the two
    // differ, check() refuses every call from this window.
    c.windows = {WindowConfig{}};
    // The record holds spans and views, not copies, so the arrays behind it must outlive the
    // context.
    c.assets = AssetProvider(assets);
    c.package = PackageInfo{};
    c.permissions = build_permissions();
    c.default_window_icon = embedded_window_icon();
    return c;
}

AppContext context_thread_body(EmbeddedAssets assets) { return generate_context(assets); }

}  // namespace qh
