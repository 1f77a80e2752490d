// What an archive unpacks to, read from its own index before the archive itself is fetched:
// a zip's central directory (behind its end records, Zip64 included) and a 7z's header
// (encoded or not, where its start header says). Both lie at the end of the file, so a range
// of its tail, and for a 7z its first 32 bytes, tell the sizes without the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/cancel_token.hpp"
#include "net/http.hpp"

namespace qh {

// `length` bytes from `first` of the remote file: those bytes, none when the host does not
// serve ranges, or the failure.
using RangeFetch = std::function<Result<std::optional<std::string>>(std::uint64_t first, std::uint64_t length)>;

// The bytes the archive's files unpack to. None when the host serves no ranges or the index
// cannot be read from what it sends (the extraction then finds out for itself); a failure
// only when a fetch fails.
Result<std::optional<std::uint64_t>> unpacked_size_from_index(std::uint64_t archive_size, const RangeFetch& fetch);

// Ranges of `url` through the client, each asked for as "bytes=A-B" and taken only as exactly
// that range in a 206. An error status (but 416) or a content coding fails as the download of
// the file would; any other answer (a 200 of a host without ranges, whose body is not read, a
// 416, a wrong range, a failed transfer) gives none.
RangeFetch http_range_fetch(const HttpClient& client, std::string url, const CancelToken* abort);

}  // namespace qh
