// The archive install: one archive downloaded (resumed where a part is left), its digest
// checked while it arrives, then extracted into staging and committed.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "install/events.hpp"
#include "net/cancel_token.hpp"
#include "net/http.hpp"
#include "release/manifest.hpp"

namespace qh {

struct ArchiveJob {
    const std::filesystem::path& root;
    const HttpClient& http;
    const Url& base_url;
    const std::string& version;
    const PlatformArtifact& artifact;  // with its file, size_bytes and sha256
    const CancelToken& cancel;
    const EventSink& events;
    const InstallOptions& options;
};

// Under the version's install lock. Success also when the version was installed already.
Status install_archive(const ArchiveJob& job);

}  // namespace qh
