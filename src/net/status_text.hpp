// How an HTTP status reads in messages, for the release server's answers and the game
// servers' alike.
#pragma once

#include <string>

namespace qh::http {

// 400 to 599: the statuses that fail a request to the release server.
inline bool is_error_status(long status) { return status >= 400 && status <= 599; }

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string http_status_text(long status);

// The client's error for an error status, naming the status and the URL:
// "HTTP status client error (404 Not Found) for url (https://…)"; 5xx reads "server error".
std::string http_status_error_text(long status, const std::string& url);

}  // namespace qh::http

namespace qh {
using http::http_status_error_text;
using http::http_status_text;
}  // namespace qh
