// The link step of a packaged install: each entry's store object linked (or copied) into the
// staging folder, on several cores when the entries never meet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/error.hpp"
#include "install/record.hpp"

namespace qh {

// Links (or copies) each entry's store object into `staging`; the first failure ends it.
// The entries are read in place (a large version's list is not copied) and must outlive it.
struct LinkJob {
    std::span<const PackageFile> files;  // manifest order
    std::filesystem::path root;
    std::filesystem::path staging;
    // Hears the number of entries placed so far, from any linking thread.
    std::function<void(std::uint64_t placed)> progress;
};
Status link_staging_files(const LinkJob& job);

}  // namespace qh
