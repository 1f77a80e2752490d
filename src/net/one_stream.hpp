// One attempt of a download in one stream: a fresh body, or the rest of a kept target with
// Range / If-Range; its head may hand the download over to pieces instead.
#pragma once

#include <filesystem>
#include <string>

#include "net/download_rules.hpp"

namespace qh::download_detail {

Attempt attempt_download(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                         const CancelToken& cancel, const ProgressCallback& on_progress, const DownloadOptions& options,
                         bool allow_range, bool allow_split);

}  // namespace qh::download_detail
