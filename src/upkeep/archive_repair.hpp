// Repair of an archive install whose record lists the files it extracted: the damaged ones
// are taken again from the archive, the kept one when its digest matches, else fetched anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "install/events.hpp"
#include "install/record.hpp"
#include "net/http.hpp"
#include "upkeep/repair.hpp"

namespace qh {

struct ArchiveRepair {
    const std::filesystem::path& root;
    const HttpClient& http;
    const Url& base_url;
    const std::string& version;
    const std::filesystem::path& folder;  // the version folder
    const InstallRecord& record;          // with extracted_files
    const EventSink& events;
    const RepairOptions& options;
};

// Checks every recorded file and restores the damaged ones; answers how many it restored.
// A restored file is the archive's copy only when that copy matches the record.
Result<std::uint64_t> repair_archive_install(const ArchiveRepair& job);

}  // namespace qh
