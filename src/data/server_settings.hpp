// The settings of one dedicated server as its profile gives them. Every stage of a server
// holds this one record (the profile, the spawn, the registry's entry, the record beside its
// token, the page's row), so a setting added here needs no copy written out at each step.
#pragma once

#include <cstdint>
#include <string>

namespace qh {

struct ServerSettings {
    std::string profile;  // the profile's own name
    std::string version;
    std::string name;  // the server's, as players see it
    std::string bind;
    std::string query_bind;
    bool a2s_enabled = true;
    bool public_player_names = false;
    bool operator==(const ServerSettings&) const = default;
};

// The two ports a server holds once its start has allotted them.
struct ServerPorts {
    std::uint16_t game = 0;
    std::uint16_t query = 0;
    bool operator==(const ServerPorts&) const = default;
};

}  // namespace qh
