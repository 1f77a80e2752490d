// A download over several connections at once, in pieces of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "net/download_rules.hpp"

namespace qh::download_detail {

// Pieces only pay off for a long body from a server that can serve them, and only a strong
// tag makes a piece's If-Range prove that it comes from the same file as the others. A 206 to
// a resume's range shows the server serves ranges; the rest from `start` on goes in pieces too.
std::optional<SplitPlan> split_plan(const http::Response& head, const DownloadOptions& options,
                                    const std::optional<std::string>& tag, std::optional<std::uint64_t> length,
                                    std::uint64_t start);

// A resume whose size is known (DownloadOptions::max_bytes) and whose rest from `start` is long
// enough goes in pieces at once, on the kept tag: a first request for the whole rest would be
// cut at its head, and what the server had already sent on it (up to a stream's window over
// HTTP/2) thrown away. Each piece asks with If-Range, so a changed file is still found.
// A download in pieces that stopped (`kept`, read beside the target) goes on in pieces, over
// its holes alone, as long as its tag and length still hold.
std::optional<SplitPlan> resume_plan(const DownloadOptions& options, const std::string& tag, std::uint64_t start,
                                     const std::optional<KeptPieces>& kept);

// Fetches what `plan` leaves to fetch into `target`.
Attempt download_in_pieces(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                           const CancelToken& cancel, const DownloadOptions& options, SplitPlan plan,
                           const ProgressCallback& on_progress);

}  // namespace qh::download_detail
