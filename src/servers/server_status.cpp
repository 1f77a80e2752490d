/*
 * Turns a server's bind address into a URL host, sends a request to a server and shortens a
 * reply's body for display. `send_to_server` decides from the response head whether the body is
 * read at all, then collects it chunk by chunk up to the cap. The functions share no state.
 */
#include "servers/server_status.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "log/log.hpp"
#include "platform/net_address.hpp"

namespace qh {
namespace {

// A trailing dot is refused: for "a." the second round starts at 2, the string's size, and finds
// an empty label. That round needs the `<=` in the loop.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    std::string_view last;
    while (start <= s.size()) {
        const auto dot = s.find('.', start);
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // An all-digit last label would be read as a (shortened) IPv4 address.
    for (char c : last) {
        if (c < '0' || c > '9') return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, std::string> status_host_for_bind(std::string_view bind) {
    // A wildcard is an address to listen on, not one to connect to, so this comes before the
    // literal checks that would return it as it stands.
    if (bind == "0.0.0.0" || bind == "127.0.0.1") return std::string("127.0.0.1");
    if (bind == "::" || bind == "[::]") return std::string("[::1]");
    if (platform::is_ipv4_literal(bind)) return std::string(bind);
    std::string_view inner = bind;
    if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    if (platform::is_ipv6_literal(inner)) return "[" + std::string(inner) + "]";
    if (is_host_name(bind)) return std::string(bind);
    return std::unexpected(
        fmt::format("bind address {} is neither an IP address nor a host name", debug_quote(bind)));
}

std::expected<ServerReply, ServerHttpFailure> send_to_server(const HttpClient& http, http::Request request, ReadBody read) {
    request.follow_redirects = false;
    request.use_proxy = false;
    ServerReply reply;
    bool head = false;
    bool stopped = false;  // we ended the transfer on purpose
    auto result = http.stream(
        request,
        [&](const http::Response& r) {
            head = true;
            reply.status = r.status;
            const bool ok = r.status >= 200 && r.status <= 299;
            const bool wanted = (read == ReadBody::On2xx && ok) || (read == ReadBody::OnFailureCapped && !ok);
            if (!wanted) stopped = true;
            return wanted;
        },
        [&](std::string_view chunk) {
            // The body never outgrows the cap, so this cannot wrap below zero. With 1,048,000
            // bytes held, 576 more fit: a chunk of 1,000 is cut, one of 576 is kept whole.
            const std::size_t room = kServerBodyCap - reply.body.size();
            if (chunk.size() > room) {
                reply.body.append(chunk.substr(0, room));
                reply.body_cut = true;
                stopped = true;
                return false;
            }
            reply.body.append(chunk);
            return true;
        });
    // Ending the transfer from a callback is no failure, even where `stream` reports it as one.
    if (!result && !stopped) {
        // A failed read of a failure's body leaves the text empty rather than failing.
        if (head && read == ReadBody::OnFailureCapped) {
            reply.body.clear();
            return reply;
        }
        return std::unexpected(ServerHttpFailure{head, result.error().text()});
    }
    return reply;
}

std::string body_for_message(std::string_view body, const char* target) {
    std::string text = lossy_utf8(body);
    if (text.size() <= kShownBodyBytes) return text;
    QH_WARN(target, "server reply body", log::display("body", std::string_view(text)));
    // `text[end]` is the first byte dropped; a continuation byte there means a split character.
    // One that fills bytes 299 to 301 moves `end` from 300 to 299.
    std::size_t end = kShownBodyBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "\u2026";
}

}  // namespace qh
