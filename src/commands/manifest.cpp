#include "commands/manifest.hpp"

#include "data/app_config.hpp"
#include "command/args.hpp"
#include "log/log.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::manifest");

}  // namespace

Result<ManifestFetchResult> fetch_manifest_with_cache(const AppPaths& paths, const HttpClient& http, bool force) {
    auto config = load_app_config(paths.root);
    if (!config) return fail(config.error());
    return fetch_manifest_from(paths, http, config->manifest_base_url, force);
}

Result<ManifestFetchResult> fetch_manifest(const AppPaths& paths, const HttpClient& http, bool force) {
    return fetch_manifest_with_cache(paths, http, force);
}

Result<std::optional<Manifest>> get_cached_manifest(const AppPaths& paths) {
    const fs::path cache_file = cached_manifest_path(paths.root);
    if (!file_exists(cache_file)) return std::optional<Manifest>();
    auto base = configured_base_url(paths.root);
    if (!base) return fail(base.error());
    if (!*base) return std::optional<Manifest>();
    auto body = read_whole_file(cache_file, kMaxManifestBytes);
    if (!body) return fail(body.error());
    auto manifest = parse_and_validate_manifest(*body, **base);
    if (!manifest) return fail(manifest.error());
    return std::optional<Manifest>(std::move(*manifest));
}

Result<std::vector<AvailableVersion>> list_available(const AppPaths& paths, const HttpClient& http) {
    Result<ManifestFetchResult> fetched;
    {
        log::Span span(log::Level::Info, kTarget, "fetch_manifest", {log::boolean("force", false)});
        fetched = fetch_manifest(paths, http, false);
    }
    if (!fetched) return fail(fetched.error());
    return available_versions(fetched->manifest, scan_installed_records(paths.root));
}

using OrderedJson = nlohmann::ordered_json;

void fetch_manifest_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<HttpClient>& http,
           bool force) -> Result<OrderedJson> {
            auto r = fetch_manifest(*paths, *http, force);
            if (!r) return fail(r.error());
            return to_json(*r);
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"), cmd::boolean("force"));
}

void get_cached_manifest_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths) -> Result<OrderedJson> {
            auto r = get_cached_manifest(*paths);
            if (!r) return fail(r.error());
            return *r ? write_manifest(**r) : OrderedJson(nullptr);
        },
        cmd::state<AppPaths>("paths"));
}

void list_installed_handler(InvokeCall call) {
    cmd::run(
        std::move(call), kTarget,
        [](const std::shared_ptr<AppPaths>& paths, const std::shared_ptr<RunningGames>& running) {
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
            auto r = list_available(*paths, *http);
            if (!r) return fail(r.error());
            OrderedJson rows = OrderedJson::array();
            for (const auto& row : *r) rows.push_back(to_json(row));
            return rows;
        },
        cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"));
}

}  // namespace qh
