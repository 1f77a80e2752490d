// The package manifest of a packaged install: fetched within its size limit and checked for
// the version asked for, before anything is fetched or written.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>
#include <string>

#include "base/error.hpp"
#include "net/cancel_token.hpp"
#include "net/capped_get.hpp"
#include "net/http.hpp"
#include "install/record.hpp"

namespace qh {

struct FetchedPackageManifest {
    PackageManifest manifest;
    std::chrono::microseconds waited{0};  // for the answer's head, as http::Response::waited
    bool multiplexed = false;             // came over HTTP/2, as http::Response::multiplexed
};

// A package path that passes validate_relative_path and holds no control character, and
// whose first component is not the launcher's own record (.install.json); otherwise why not.
std::expected<void, std::string> check_package_path(std::string_view path);

// The manifest at `url`, its body held to `cap` bytes, read and checked as
// read_checked_manifest does. A status from 400 to 599 is Http; `cancel` ends the request at
// once (Cancelled), whatever the host does.
Result<FetchedPackageManifest> fetch_package_manifest(const HttpClient& http, const std::string& url, std::size_t cap,
                                                      const std::string& version, const CancelToken& cancel,
                                                      const http::CappedProgress& progress = {});

// The manifest in `body` for `version` on this platform: its schema, version and platform,
// then each entry's digest and path in manifest order (the first bad entry is the answer; a
// path must also be free of control characters and never be the launcher's .install.json),
// then no path given two different objects, and sizes whose sum fits in 64 bits. Every
// refusal is InvalidManifest.
Result<PackageManifest> read_checked_manifest(const std::string& body, const std::string& version);

}  // namespace qh
