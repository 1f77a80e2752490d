// The page's commands in registration order. Each command group adds its rows here.
#include "commands/config.hpp"
#include "commands/dedicated.hpp"
#include "commands/diagnostics.hpp"
#include "commands/install.hpp"
#include "commands/launch.hpp"
#include "commands/launcher_update.hpp"
#include "commands/manifest.hpp"
#include "commands/paths.hpp"
#include "commands/uninstall.hpp"
#include "command/dispatch.hpp"

namespace qh {
namespace {

// Names are compared whole and case-sensitively with the text the page sends, so changing one here
// breaks the callers that still use the old name. handle_invoke scans from the top and stops at
// the first match: "is_running" is found after fifteen other rows have been passed over, and a
// second row with the same name could not be reached. The names are views of string literals,
// which live as long as the program. A new row needs a handler that takes an InvokeCall by value
// and returns nothing.
constexpr CommandEntry kCommands[] = {
    {"get_config", &get_config_handler},
    {"set_manifest_url", &set_manifest_url_handler},
    {"set_channel", &set_channel_handler},
    {"set_last_played", &set_last_played_handler},
    {"set_use_steam", &set_use_steam_handler},
    {"fetch_manifest", &fetch_manifest_handler},
    {"get_cached_manifest", &get_cached_manifest_handler},
    {"list_installed", &list_installed_handler},
    {"list_available", &list_available_handler},
    {"install_version", &install_version_handler},
    {"cancel_install", &cancel_install_handler},
    {"verify_version", &verify_version_handler},
    {"repair_version", &repair_version_handler},
    {"delete_version", &delete_version_handler},
    {"launch_version", &launch_version_handler},
    {"is_running", &is_running_handler},
    {"list_running", &list_running_handler},
    {"game_exit", &game_exit_handler},
    {"open_install_folder", &open_install_folder_handler},
    {"open_logs_folder", &open_logs_folder_handler},
    {"open_versions_folder", &open_versions_folder_handler},
    {"get_paths", &get_paths_handler},
    {"get_data_size", &get_data_size_handler},
    {"uninstall_launcher", &uninstall_launcher_handler},
    {"create_diagnostics_bundle", &create_diagnostics_bundle_handler},
    {"check_launcher_update", &check_launcher_update_handler},
    {"apply_launcher_update", &apply_launcher_update_handler},
    // Dedicated servers.
    {"start_dedicated_server", &start_dedicated_server_handler},
    {"stop_dedicated_server", &stop_dedicated_server_handler},
    {"list_dedicated_servers", &list_dedicated_servers_handler},
    {"dedicated_server_exit", &dedicated_server_exit_handler},
    {"query_dedicated_server", &query_dedicated_server_handler},
    {"kick_player", &kick_player_handler},
    {"broadcast_message", &broadcast_message_handler},
    {"list_server_profiles", &list_server_profiles_handler},
    {"save_server_profile", &save_server_profile_handler},
    {"delete_server_profile", &delete_server_profile_handler},
};

}  // namespace

// The span takes its length from the array, so adding a row needs no count to be updated. It
// points at the array itself, which has static storage, so callers may keep it after the return.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace qh
