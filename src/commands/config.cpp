/*
 * Reads and changes the stored configuration kept under the root folder. Each setter gives
 * update_app_config a callback that assigns one field, and returns the resulting configuration or
 * the error. The manifest URL is checked before its update begins; the other values are handed
 * over as they come. The handlers at the end bind the page's arguments to these functions and take
 * the root from the shared AppPaths.
 */
#include "commands/config.hpp"

#include "base/url.hpp"
#include "command/args.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::config");
using PathsPtr = std::shared_ptr<AppPaths>;

// A query (a token, a signature) is sent with the manifest request; a text whose query no
// request could carry is refused before anything is saved, rather than kept to fail later.
Status query_can_be_sent(const std::string& stored) {
    // The first '?' decides the rest: a text without one is accepted here without being parsed.
    const auto mark = stored.find('?');
    if (mark == std::string::npos) return {};
    // The text may hold credentials: the refusal does not repeat it.
    if (!Url::parse(stored))
        return fail(LauncherError::url("the manifest URL's query cannot be sent: the URL is not absolute"));
    if (stored.find('#') < mark)
        return fail(LauncherError::url("the manifest URL's query cannot be sent: it stands in the fragment"));
    return {};
}

}  // namespace

Result<AppConfig> set_manifest_url(const fs::path& root, const std::string& url) {
    // The check gets the text with its slash ensured, the same form the callback stores, so what
    // is checked is what is saved. A refusal returns here, before the configuration is touched.
    QH_TRY(query_can_be_sent(ensure_trailing_slash(url)));
    auto saved = update_app_config(root, [&](AppConfig& c) { c.manifest_base_url = ensure_trailing_slash(url); });
    // Logged only once the update has succeeded, and from the returned configuration rather than
    // from the argument.
    if (saved) QH_INFO(kTarget, "manifest base URL updated", log::display("url", std::string_view(saved->manifest_base_url)));
    return saved;
}

Result<AppConfig> set_channel(const fs::path& root, const std::string& channel) {
    return update_app_config(root, [&](AppConfig& c) { c.channel = channel; });
}

// An empty optional is stored as such, which clears the last played version.
Result<AppConfig> set_last_played(const fs::path& root, const std::optional<std::string>& version) {
    return update_app_config(root, [&](AppConfig& c) { c.last_played_version = version; });
}

Result<AppConfig> set_use_steam(const fs::path& root, bool enabled) {
    auto saved = update_app_config(root, [&](AppConfig& c) { c.use_steam = enabled; });
    if (saved) QH_INFO(kTarget, "use_steam toggled", log::boolean("use_steam", saved->use_steam));
    return saved;
}

void get_config_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget, [](const PathsPtr& paths) { return load_app_config(paths->root); },
             cmd::state<AppPaths>("paths"));
}

// The readers after the lambda stand in the order of its parameters: shared state first, then the
// page's value under its argument name.
void set_manifest_url_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget,
             [](const PathsPtr& paths, const std::string& url) { return set_manifest_url(paths->root, url); },
             cmd::state<AppPaths>("paths"), cmd::text("url"));
}

void set_channel_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget,
             [](const PathsPtr& paths, const std::string& channel) { return set_channel(paths->root, channel); },
             cmd::state<AppPaths>("paths"), cmd::text("channel"));
}

// The version is read as optional text because the setter accepts its absence as a value of its
// own.
void set_last_played_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const PathsPtr& paths, const std::optional<std::string>& version) {
            return set_last_played(paths->root, version);
        },
        cmd::state<AppPaths>("paths"), cmd::optional_text("version"));
}

void set_use_steam_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget,
             [](const PathsPtr& paths, bool enabled) { return set_use_steam(paths->root, enabled); },
             cmd::state<AppPaths>("paths"), cmd::boolean("enabled"));
}

}  // namespace qh
