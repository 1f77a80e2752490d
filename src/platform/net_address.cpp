/*
 * Accepts a text as an IPv4 or IPv6 literal when inet_pton can parse it, with no name lookup.
 */
#include "platform/net_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace qh::platform {
namespace {

bool parses(int family, std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const std::string s(text);  // inet_pton needs a terminated text without inner NULs
    if (s.find('\0') != std::string::npos) return false;
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills four.
    unsigned char out[16];
    return ::inet_pton(family, s.c_str(), out) == 1;
}

}  // namespace

bool is_ipv4_literal(std::string_view text) { return parses(AF_INET, text); }
bool is_ipv6_literal(std::string_view text) { return parses(AF_INET6, text); }

}  // namespace qh::platform
