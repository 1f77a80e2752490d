// The packaged install: a version file by file from its package manifest, through the content
// store. Objects already in the store are linked, the others fetched once each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "install/events.hpp"
#include "net/cancel_token.hpp"
#include "net/http.hpp"

namespace qh {

struct PackagedJob {
    const std::filesystem::path& root;
    const HttpClient& http;
    const Url& base_url;
    const std::string& version;
    const std::string& package_manifest;  // relative reference, resolved against base_url
    const std::string& client_exe;
    const std::optional<std::string>& server_exe;
    const CancelToken& cancel;
    const EventSink& events;
    const InstallOptions& options;
};

// Install lock, shared store.lock, the package manifest and its checks, the dedup plan, the
// fetches, the link job and the commit. Success also when the version was installed already.
Status install_packaged(const PackagedJob& job);

}  // namespace qh
