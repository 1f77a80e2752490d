// Address texts from outside (discovery files) before they go into a URL.
#pragma once

#include <string_view>

namespace qh::platform {

bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);  // without brackets or zone

}  // namespace qh::platform
