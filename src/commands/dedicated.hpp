// The dedicated-server commands: each handler reads its arguments, calls the action in
// servers/ and answers.
#pragma once

#include "command/app.hpp"
#include "servers/dedicated.hpp"

namespace qh {

void list_server_profiles_handler(InvokeCall call);
void save_server_profile_handler(InvokeCall call);
void delete_server_profile_handler(InvokeCall call);
void start_dedicated_server_handler(InvokeCall call);
void dedicated_server_exit_handler(InvokeCall call);
void list_dedicated_servers_handler(InvokeCall call);
void query_dedicated_server_handler(InvokeCall call);
void stop_dedicated_server_handler(InvokeCall call);
void kick_player_handler(InvokeCall call);
void broadcast_message_handler(InvokeCall call);

}  // namespace qh
