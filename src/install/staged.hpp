// The steps both install flows share: the "installed already" check before any work, and the
// end of the road from a filled staging folder to the committed version folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/events.hpp"
#include "install/record.hpp"

namespace qh {

// A version counts as installed when its folder and its record are both there.
bool already_installed(const std::filesystem::path& root, std::string_view version);

// What a flow knows of the install it finishes; the rest of the record is the same for both.
struct StagedInstall {
    const std::filesystem::path& root;
    const std::string& version;
    std::string sha256;  // the archive's digest, or "packaged:<file count>"
    std::string source_url;
    const std::string& client_exe;
    const std::optional<std::string>& server_exe;
    std::vector<PackageFile> files;  // empty for an archive install
    ExtractCount extraction = ExtractCount::whole(0);  // unit and total of the extracting events
    // Archive install: where the fill puts the files it wrote, which the record then lists.
    std::vector<PackageFile>* extracted = nullptr;
};

// Fills a new staging folder with `fill` on the blocking pool, between the extracting events
// (none, then all of `extraction`); requires the client executable, writes the record and commits
// the folder, after the finalizing event. Every failure removes the staging folder. `task`
// names the fill ("extract", "link") in the message of one that throws. `fill` is also given
// the record's files, which it may read in place until it returns.
using StagingFill = std::function<Status(const std::filesystem::path& staging, const std::vector<PackageFile>& files)>;
Status finish_staged_install(StagedInstall install, const EventSink& events, std::string_view task,
                             const StagingFill& fill);

}  // namespace qh
