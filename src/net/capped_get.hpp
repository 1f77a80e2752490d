// A whole body fetched into memory, never more of it than a cap: manifests and package
// manifests, whose readers refuse anything larger anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"

namespace qh::http {

// What happens once the body is known to be larger than the cap.
enum class PastCap : std::uint8_t {
    Stop,   // the transfer ends there (a declared Content-Length over the cap ends it at the head)
    Count,  // the rest is read and counted but not kept, so that `length` is the body's length
};

struct CappedBody {
    bool answered = false;  // the head of the final response arrived
    Response head;          // its status, headers and URL; `body` is empty here
    // At most cap + 1 bytes (one over, so that a reader with the same cap refuses it itself);
    // nothing for an error status (400 to 599), whose body is not read.
    std::string body;
    // The body's length as far as it is known: the bytes that arrived, or the declared
    // length of a body refused at its head.
    std::uint64_t length = 0;
    bool over_cap = false;                 // the body is larger than the cap
    std::optional<LauncherError> failure;  // the transfer failed (a stop of our own is none)
};

// Sends `request` and reads its body under `cap`. The body is asked for in any content coding
// and decoded; the cap counts decoded bytes, and a declared length counts only for a body sent
// as it is.
// `progress`, when given, hears the bytes kept so far and the declared length after each chunk.
using CappedProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)>;
CappedBody get_capped(const HttpClient& http, const Request& request, std::size_t cap, PastCap past = PastCap::Stop,
                      const CappedProgress& progress = {});

// The Content-Length of a head, when it is given and the body is not chunked (for an encoded
// body, the length on the wire).
std::optional<std::uint64_t> declared_length(const Response& head);

}  // namespace qh::http
