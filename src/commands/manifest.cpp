/*
 * Supplies the page with the release manifest and the version lists. A fetch first loads the
 * stored configuration for its base URL and then leaves the request to fetch_manifest_from; the
 * cached variant reads the saved file and takes no HTTP client. list_available joins a fetched
 * manifest with the install records on disk. The handlers turn these typed results into JSON, with
 * null for a missing manifest and an array for lists.
 */
#include "commands/manifest.hpp"

#include "data/app_config.hpp"
#include "command/args.hpp"
#include "log/log.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::manifest");

}  // namespace

Result<ManifestFetchResult> fetch_manifest_with_cache(const AppPaths& paths, const HttpClient& http, bool force) {
    // The configuration is loaded on each fetch, so a changed base URL applies to the next call.
    // If it cannot be loaded, the error is returned and no request is made.
    QH_TRY_ASSIGN(auto config, load_app_config(paths.root));
    return fetch_manifest_from(paths, http, config.manifest_base_url, force);
}

Result<ManifestFetchResult> fetch_manifest(const AppPaths& paths, const HttpClient& http, bool force) {
    return fetch_manifest_with_cache(paths, http, force);
}

// Tells "nothing to show" from "something is wrong": no cache file or no configured base URL gives
// an empty optional, while a file that cannot be read or does not validate gives an error.
Result<std::optional<Manifest>> get_cached_manifest(const AppPaths& paths) {
    const fs::path cache_file = cached_manifest_path(paths.root);
    if (!file_exists(cache_file)) return std::optional<Manifest>();
    QH_TRY_ASSIGN(auto base, configured_base_url(paths.root));
    // Validation needs the base URL, so without one the cached file is left unread.
    if (!base) return std::optional<Manifest>();
    QH_TRY_ASSIGN(auto body, read_whole_file(cache_file, kMaxManifestBytes));
    QH_TRY_ASSIGN(auto manifest, parse_and_validate_manifest(body, *base));
    return std::optional<Manifest>(std::move(manifest));
}

Result<std::vector<AvailableVersion>> list_available(const AppPaths& paths, const HttpClient& http) {
    // Declared outside the block so that the result outlives the span. The block ends the span
    // right after the fetch, which keeps the disk scan below out of it.
    Result<ManifestFetchResult> fetched;
    {
        log::Span span(log::Level::Info, kTarget, "fetch_manifest", {log::boolean("force", false)});
        fetched = fetch_manifest(paths, http, false);
    }
    // A failed fetch fails the whole listing, even when versions are installed.
    if (!fetched) return fail(fetched.error());
    return available_versions(fetched->manifest, scan_installed_records(paths.root));
}

using OrderedJson = nlohmann::ordered_json;

void fetch_manifest_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<HttpClient>& http,
           bool force) -> Result<OrderedJson> {
            QH_TRY_ASSIGN(auto r, fetch_manifest(*paths, *http, force));
            return to_json(r);
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"), cmd::boolean("force"));
}

void get_cached_manifest_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths) -> Result<OrderedJson> {
            QH_TRY_ASSIGN(auto r, get_cached_manifest(*paths));
            // With no cached manifest the page gets null as a successful answer.
            return r ? write_manifest(*r) : OrderedJson(nullptr);
        },
        cmd::state<AppPaths>("paths"));
}

void list_installed_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<RunningGames>& running) {
            // Starting from an explicit array makes an empty list answer as [] rather than null,
            // which is what a default JSON value would give.
            OrderedJson rows = OrderedJson::array();
            for (const auto& row : list_installed(*paths, *running)) rows.push_back(to_json(row));
            return rows;
        },
        cmd::state<AppPaths>("paths"), cmd::state<RunningGames>("running"));
}

void list_available_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<HttpClient>& http) -> Result<OrderedJson> {
            QH_TRY_ASSIGN(auto r, list_available(*paths, *http));
            // Rows are appended in the order list_available sorted them, newest first.
            OrderedJson rows = OrderedJson::array();
            for (const auto& row : r) rows.push_back(to_json(row));
            return rows;
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"));
}

}  // namespace qh
