// One attempt of a download in one stream: a fresh body, or the rest of a kept target with
// Range / If-Range; its head may hand the download over to pieces instead.
#pragma once

#include <filesystem>
#include <string>

#include "net/download_rules.hpp"

namespace qh::download_detail {

// What an attempt may do besides fetching the whole file in this one stream.
struct AttemptRoads {
    bool resume = false;  // go on after the kept bytes of the target, under their stored tag
    bool pieces = false;  // hand the rest over to a download in pieces when the answer allows it
};

Attempt attempt_download(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         AttemptRoads roads);

}  // namespace qh::download_detail
