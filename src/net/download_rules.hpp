// What every attempt of a download shares, in one stream or in pieces: the tag stored beside
// its target, what an answer must be to be taken, and the byte ranges of partial answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "log/log.hpp"
#include "net/downloader.hpp"
#include "net/http.hpp"

namespace qh::download_detail {

inline constexpr const char* kTarget = QH_TARGET("install::downloader");

// The sidecar's tag, trimmed; none when it cannot be read, is no UTF-8 or is empty.
std::optional<std::string> read_stored_tag(const std::filesystem::path& sidecar);
// What a header value may hold: no control character but the tab, no DEL.
bool valid_header_value(std::string_view v);
// Only visible ASCII and tabs make a tag worth keeping, and only one that its sidecar may
// hold: a longer one is not stored, and the next attempt starts over.
std::optional<std::string> usable_tag(const http::Response& head);
// Replaced whole, never written through a link planted at its name; a failure only costs a
// later resume.
void write_sidecar(const std::filesystem::path& sidecar, const std::string& tag);

LauncherError over_size(std::uint64_t max, std::string actual);
// Any final status but a success ends the download, as does a body in a content coding: it
// was asked for as it is, and encoded bytes are not the file's.
std::optional<LauncherError> status_failure(const http::Response& head, const std::string& url);

struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};
// "bytes FIRST-LAST/TOTAL" of a 206 answer.
std::optional<ContentRange> content_range(const http::Response& head);

// The first answer of a download that goes on over several connections.
// Byte ranges [first, first + length) of a target.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

struct SplitPlan {
    std::uint64_t length = 0;
    std::string tag;
    std::uint64_t start = 0;  // the bytes already in the target: a resumed download's kept prefix
    // Written ranges past `start` that a cut download in pieces kept (in order, apart): only
    // what lies between them is fetched.
    std::vector<ByteRange> kept;
};

// What a download in pieces that stopped kept past its whole prefix, beside its target
// (`<target>.pieces`), with the tag and length it was fetched under: read only when all of
// it holds together (ranges in order, apart, within the length and the target), else none.
struct KeptPieces {
    std::string tag;
    std::uint64_t length = 0;
    std::uint64_t prefix = 0;  // the whole prefix
    std::vector<ByteRange> ranges;
};
std::filesystem::path pieces_sidecar_path(const std::filesystem::path& target);
std::optional<KeptPieces> read_kept_pieces(const std::filesystem::path& target);
// Replaces the record whole; false when it could not be written.
bool write_kept_pieces(const std::filesystem::path& target, const KeptPieces& kept);
// Cuts the target back to its whole prefix and removes the pieces sidecar, when there is one:
// for every road but a resume in pieces, which alone knows the holes.
void drop_kept_pieces(const std::filesystem::path& target);

struct Attempt {
    std::optional<DownloadOutcome> outcome;
    std::optional<LauncherError> error;
    bool got_416_to_range = false;
    bool bad_partial = false;     // a 206 for another range than the one asked for
    std::optional<SplitPlan> split;  // the head allows pieces: the body was not taken
    bool entity_changed = false;  // a piece came from another version of the file
    bool connection_lost = false;  // the connection failed after the head: worth another try
};

}  // namespace qh::download_detail
