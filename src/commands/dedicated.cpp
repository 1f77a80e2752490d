/*
 * Connects the server commands to their actions: each handler moves its call into a cmd runner
 * along with the action and one reader for each of the action's parameters. The readers follow the
 * parameter order, shared objects first and the page's values after them, so a changed action
 * signature needs the same change here. The profile commands work from AppPaths alone, while those
 * for servers share one ServerRegistry, which is how a later call finds a server by its serverId.
 */
#include "commands/dedicated.hpp"

#include "command/args.hpp"

namespace qh {

void dedicated_server_exit_handler(InvokeCall call) {
    cmd::run(std::move(call), kDedicatedTarget, &dedicated_server_exit, cmd::state<ServerRegistry>("registry"),
             cmd::text("serverId"));
}

void list_server_profiles_handler(InvokeCall call) {
    cmd::run_with(std::move(call), kDedicatedTarget, cmd::no_fields, &list_server_profiles,
                  cmd::state<AppPaths>("paths"));
}

// The first lambda picks the log fields and the action does the work; both receive the arguments
// in reader order. Only the profile's name is put in the fields, not the whole profile.
void save_server_profile_handler(InvokeCall call) {
    cmd::run_with(
        std::move(call), kDedicatedTarget,
        [](const PathsPtr&, const ServerProfile& p) { return std::vector{log::display("name", std::string_view(p.settings.profile))}; },
        &save_server_profile, cmd::state<AppPaths>("paths"), cmd::arg<ServerProfile>("profile"));
}

void delete_server_profile_handler(InvokeCall call) {
    cmd::run(std::move(call), kDedicatedTarget, &delete_server_profile, cmd::state<AppPaths>("paths"),
             cmd::text("name"));
}

void start_dedicated_server_handler(InvokeCall call) {
    // The field lambda must accept all five arguments although it uses just the last, so adding a
    // reader means adding a parameter here as well as to the action.
    cmd::run_with(
        std::move(call), kDedicatedTarget,
        [](const auto&, const auto&, const auto&, const auto&, const ServerProfile& p) {
            return std::vector{log::display("profile", std::string_view(p.settings.profile)),
                               log::display("version", std::string_view(p.settings.version))};
        },
        &start_dedicated_server, cmd::state<AppPaths>("paths"), cmd::state<ServerRegistry>("registry"),
        cmd::state<PortAllocator>("allocator"), cmd::state<DiscoveryMap>("watcher"), cmd::arg<ServerProfile>("profile"));
}

void list_dedicated_servers_handler(InvokeCall call) {
    cmd::run_with(std::move(call), kDedicatedTarget, cmd::no_fields, &list_dedicated_servers,
                  cmd::state<ServerRegistry>("registry"), cmd::state<DiscoveryMap>("watcher"));
}

void query_dedicated_server_handler(InvokeCall call) {
    cmd::run(std::move(call), kDedicatedTarget, &query_dedicated_server, cmd::state<HttpClient>("http"),
             cmd::state<ServerRegistry>("registry"), cmd::state<DiscoveryMap>("watcher"), cmd::text("serverId"));
}

// The field list names two of the three page arguments and leaves out graceSeconds, which the page
// may omit: it reaches the action as an optional unsigned 32-bit number.
void stop_dedicated_server_handler(InvokeCall call) {
    cmd::run_fields(std::move(call), kDedicatedTarget, {"serverId", "graceful"}, &stop_dedicated_server,
                    cmd::state<HttpClient>("http"), cmd::state<ServerRegistry>("registry"), cmd::text("serverId"),
                    cmd::boolean("graceful"), cmd::optional_u32("graceSeconds"));
}

// peerId is read as a signed 32-bit number, and serverId is the one argument named as a field.
void kick_player_handler(InvokeCall call) {
    cmd::run_fields(std::move(call), kDedicatedTarget, {"serverId"}, &kick_player, cmd::state<HttpClient>("http"),
                    cmd::state<ServerRegistry>("registry"), cmd::text("serverId"), cmd::i32("peerId"));
}

// serverId and message come from the same kind of reader, so swapping the two would still compile
// and would pass the id as the message. The message text is not among the named fields.
void broadcast_message_handler(InvokeCall call) {
    cmd::run_fields(std::move(call), kDedicatedTarget, {"serverId"}, &broadcast_message, cmd::state<HttpClient>("http"),
                    cmd::state<ServerRegistry>("registry"), cmd::text("serverId"), cmd::text("message"));
}

}  // namespace qh
