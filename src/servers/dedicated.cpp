/*
 * Keeps server profiles in the app config, starts dedicated servers from them and lists what runs.
 * A start checks the names, finds the installed executable, allocates ports, prepares the token
 * and folders, then spawns; once the ports are allocated, a failure has to release them. The
 * listing joins the registry of servers started here with the live announcements of others, by
 * server id and with the registry first. The port choice reads the same two sources, so it avoids
 * ports of servers in either.
 */
#include "servers/dedicated.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "games/launch.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "install/record.hpp"
#include "upkeep/verify.hpp"
#include "platform/files.hpp"
#include "platform/port_probe.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

// A link counts by its target: one to a regular file passes, while a folder or a dangling link
// does not.
bool is_file_following_links(const std::filesystem::path& p) {
    auto st = platform::file_stat(p, true);
    return st && st->kind == platform::FileKind::Regular;
}

// The install record's server executable, checked as far as a start needs.
Result<std::filesystem::path> installed_server_exe(const std::filesystem::path& root, const std::string& version) {
    QH_TRY_ASSIGN(const auto loaded, load_install_record(root, version));
    const std::filesystem::path& dir = loaded.folder;
    const InstallRecord* record = &loaded.record;
    if (!record->server_exe) {
        return fail(LauncherError::other(fmt::format("version '{}' has no server executable in its manifest", version)));
    }
    // The path is text from the record on disk, so it is checked before it is joined to the
    // version's folder and looked up.
    QH_TRY(check_record_path("server_exe", *record->server_exe));
    const std::filesystem::path exe = join_relative(dir, *record->server_exe);
    if (!is_file_following_links(exe)) return fail(LauncherError::other(fmt::format("server executable missing at {}", exe.string())));
    return exe;
}

}  // namespace

// Checks one text field of a profile: not blank, valid UTF-8, no control characters and, if
// `limited`, at most kProfileNameLimit UTF-16 units. The first rule broken gives the error.
Status check_profile_text(std::string_view field, std::string_view text, bool limited) {
    if (trim_white_space(text).empty()) return fail(LauncherError::invalid_profile(fmt::format("{} is required", field)));
    std::size_t units = 0;  // UTF-16 code units, as the page's field counts
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(text, i, cp);
        // Zero bytes decoded marks a bad sequence. The loop has to end here, since i would no
        // longer advance.
        if (n == 0) return fail(LauncherError::invalid_profile(fmt::format("{} is not valid UTF-8", field)));
        // Tested on the decoded code point, as the upper control range takes two bytes in UTF-8:
        // U+0085 is C2 85, and neither byte alone tells it from part of a letter.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            return fail(LauncherError::invalid_profile(fmt::format("{} must not hold control characters", field)));
        // Code points from 0x10000 up need a surrogate pair: U+1F600 is four bytes here but counts
        // as 2, so ten of them make 20 units.
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    if (limited && units > kProfileNameLimit)
        return fail(LauncherError::invalid_profile(fmt::format("{} is longer than {} characters", field, kProfileNameLimit)));
    return {};
}

Status check_profile_names(const ServerProfile& profile) {
    QH_TRY(check_profile_text("profile name", profile.settings.profile));
    return check_profile_text("server name", profile.settings.name);
}

// Writes UTC as an offset: 10:00:00Z becomes 10:00:00+00:00. The listing sorts these texts as
// strings, so their form matters there too.
std::string listing_time(const UtcDateTime& t) {
    std::string text = format_rfc3339(t);
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

ServerListing launcher_row(const RunningServer& s) {
    ServerListing row;
    row.server_id = s.server_id;
    row.source = "launcher";
    row.profile_name = s.settings.profile;
    row.version = s.settings.version;
    row.name = s.settings.name;
    row.bind = s.settings.bind;
    row.ports = s.ports;
    row.pid = s.pid;
    row.started_at = listing_time(s.started_at);
    row.a2s_enabled = s.settings.a2s_enabled;
    row.admin_available = true;
    return row;
}

// A row for a server known only by its announcement. It has no profile name or version to give,
// but carries the build version and player limit announced. Admin actions are off because they
// look servers up in the registry alone.
ServerListing external_row(const DiscoveryRecord& r) {
    ServerListing row;
    row.server_id = r.server_id;
    row.source = "external";
    row.name = r.name;
    row.bind = r.bind;
    row.ports = {r.game_port, r.query_port};
    row.pid = r.pid;
    row.started_at = r.started_at;
    row.build_version = r.build_version;
    row.max_players = r.max_players;
    row.a2s_enabled = r.a2s_enabled;
    row.admin_available = false;
    return row;
}

// ---- profiles -----------------------------------------------------------------------------

Result<std::vector<ServerProfile>> list_server_profiles(PathsPtr paths) {
    QH_TRY_ASSIGN(AppConfig config, load_app_config(paths->root));
    return std::move(config.server_profiles);
}

Status save_server_profile(PathsPtr paths, ServerProfile profile) {
    // The settings are read first, so that an unreadable file reports itself before the name.
    QH_TRY(load_app_config(paths->root));
    // Trimmed before the check and the search, so that "a" and " a " are one profile. The server
    // name is checked but stored as typed.
    profile.settings.profile = std::string(trim_white_space(profile.settings.profile));
    QH_TRY(check_profile_names(profile));
    const std::string name = profile.settings.profile;
    QH_TRY(update_app_config(paths->root, [&](AppConfig& c) {
        // The search runs on the config handed to the update, not on the one read above. A profile
        // of the same name is replaced in its place in the list; a new one goes to the end.
        auto it = std::find_if(c.server_profiles.begin(), c.server_profiles.end(),
                               [&](const ServerProfile& p) { return p.settings.profile == name; });
        if (it != c.server_profiles.end()) *it = profile;
        else c.server_profiles.push_back(profile);
    }));
    return {};
}

Status delete_server_profile(PathsPtr paths, std::string name) {
    // Not held to the length: a profile saved before the limit must still go.
    QH_TRY(check_profile_text("profile name", name, false));
    QH_TRY(update_app_config(paths->root, [&](AppConfig& c) {
        // The name is compared as given, without trimming. Every profile that matches goes, and no
        // match is a success too.
        std::erase_if(c.server_profiles, [&](const ServerProfile& p) { return p.settings.profile == name; });
    }));
    return {};
}

// ---- start and list -----------------------------------------------------------------------

namespace {

// Does the start itself; the caller has checked the names and logs a failure. The executable is
// looked up before the ports are allocated, so a version that is not installed leaves nothing to
// release.
Result<ServerListing> start_server(const PathsPtr& paths, const RegistryPtr& registry, const AllocatorPtr& allocator,
                                   const DiscoveryPtr& watcher, const ServerProfile& profile) {
    QH_TRY_ASSIGN(const std::filesystem::path exe, installed_server_exe(paths->root, profile.settings.version));

    PortChecks checks;
    // Both callbacks hold references to this call's arguments and are meant for the allocation
    // below. This one adds the game and the query port of each server, since either would clash.
    checks.list_servers = [&](std::set<std::uint16_t>& listed) {
        for (const auto& s : snapshot_running_servers(*registry)) listed.insert({s.ports.game, s.ports.query});
        // An announcement whose writer is gone holds nothing, though its pid may name another
        // process now; the system's own check still sees a port that something else took.
        for (const auto& r : snapshot_live_announcements(*watcher->records)) listed.insert({r.game_port, r.query_port});
    };
    checks.bindable = [&](std::uint16_t port, PortRole role) {
        // The two ports may be bound to different addresses, so each is probed at the address it
        // will use.
        const std::string& address = role == PortRole::Game ? profile.settings.bind : profile.settings.query_bind;
        // Only a clear Taken rules a port out; any other answer from the probe lets it through.
        return platform::probe_port(address, port) != platform::PortState::Taken;
    };
    QH_TRY_ASSIGN(const ServerPorts ports, allocate_ports(*allocator, profile.game_port, profile.query_port, checks));
    // Every failure from here on gives the game port back.
    auto give_back = [&](LauncherError e) -> Result<ServerListing> {
        release_ports(*allocator, ports.game, ports.query);
        return fail(std::move(e));
    };

    ServerSpawnRequest request;
    request.admin_token = platform::random_uuid_v4();
    // The file name is a second random value, not the token, so seeing the name does not give the
    // token away.
    request.admin_token_file = join_owned(admin_tokens_dir(paths->root), platform::random_uuid_v4() + ".token");
    auto discovery = discovery_dir();
    // From here failures are returned by hand through give_back; QH_TRY would leave the function
    // with the ports still allocated.
    if (!discovery) return give_back(LauncherError::other("discovery folder unknown: " + discovery.error()));
    request.discovery_dir = *discovery;
    auto config = load_app_config(paths->root);
    if (!config) return give_back(std::move(config).error());

    request.profile = profile;
    request.ports = ports;
    request.exe = exe;
    request.no_steam = !config->use_steam;
    request.wine_prefix = wine_prefix_dir(paths->root);

    auto server = spawn_dedicated_server(registry, std::move(request), allocator);
    // On success the ports stay allocated, as the running server now uses them.
    if (!server) return give_back(std::move(server).error());
    QH_INFO(kDedicatedTarget, "dedicated server started", log::str("server_id", server->server_id),
            log::str("profile", profile.settings.profile), log::num("game_port", ports.game), log::num("query_port", ports.query));
    return launcher_row(*server);
}

}  // namespace

Result<ServerListing> start_dedicated_server(PathsPtr paths, RegistryPtr registry, AllocatorPtr allocator,
                                             DiscoveryPtr watcher, ServerProfile profile) {
    // They reach the server's command line, its announcement and every row; a refused one is
    // not copied into the log.
    if (auto named = check_profile_names(profile); !named) {
        QH_ERROR(kDedicatedTarget, "server start failed: " + named.error().display());
        return fail(std::move(named).error());
    }
    auto row = start_server(paths, registry, allocator, watcher, profile);
    // The page shows the failure once; the log keeps it for the diagnostics bundle.
    if (!row) {
        QH_ERROR(kDedicatedTarget, "server start failed: " + row.error().display(),
                 log::str("profile", profile.settings.profile), log::str("version", profile.settings.version));
    }
    return row;
}

// Merges both sources into one row per server id, oldest start first.
std::vector<ServerListing> list_dedicated_servers(RegistryPtr registry, DiscoveryPtr watcher) {
    std::map<std::string, ServerListing> rows;
    for (const auto& s : snapshot_running_servers(*registry)) rows.insert_or_assign(s.server_id, launcher_row(s));
    // Only announcements whose writer still runs: the rest are left by servers that ended.
    for (const auto& r : snapshot_live_announcements(*watcher->records)) {
        // A server started here may announce itself as well. Its launcher row stays, as it has the
        // profile and the admin access that an external row lacks.
        if (!rows.contains(r.server_id)) rows.emplace(r.server_id, external_row(r));
    }
    std::vector<ServerListing> out;
    out.reserve(rows.size());
    for (auto& [_, row] : rows) out.push_back(std::move(row));
    // Compares the times as text, which follows time only between texts of the same form and
    // offset. Equal times keep the map's order, by server id.
    std::stable_sort(out.begin(), out.end(),
                     [](const ServerListing& a, const ServerListing& b) { return a.started_at < b.started_at; });
    return out;
}

// Describes the first registered server that uses the version's folder, as in "My server" (profile
// Default), or gives nothing if none does. Announced servers that were started elsewhere are not
// looked at.
std::optional<std::string> server_of_version(ServerRegistry& registry, const std::filesystem::path& root,
                                             const std::string& version) {
    // By folder: two version texts that name one folder share its files.
    const auto folder = version_dir(root, version);
    for (const auto& s : snapshot_running_servers(registry)) {
        if (version_dir(root, s.settings.version) == folder)
            return fmt::format("\"{}\" (profile {})", s.settings.name, s.settings.profile);
    }
    return std::nullopt;
}

Result<nlohmann::ordered_json> dedicated_server_exit(RegistryPtr registry, std::string server_id) {
    const auto exit = recent_server_exit(*registry, server_id);
    // No recent exit for this id is an ordinary answer, given as JSON null and not as an error.
    if (!exit) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json{{"server_id", exit->server_id}, {"status", exit->status}, {"ran_ms", exit->ran_ms}};
}

}  // namespace qh
