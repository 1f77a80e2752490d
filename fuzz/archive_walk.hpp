// The zip and 7z entry walk: extract into a scratch folder, then require that nothing
// landed outside the destination and that only folders and regular files were made.
#pragma once

#include "fuzz_support.hpp"
#include "archive/extractor.hpp"

namespace qh::fuzz {

using Extract = Status (*)(const std::filesystem::path&, const std::filesystem::path&, const ExtractOptions&);

inline void walk_archive(const unsigned char* data, std::size_t size, Extract extract) {
    namespace fs = std::filesystem;
    static Scratch scratch;
    scratch.reset();
    const fs::path archive = scratch.write("input.archive", text(data, size));
    const fs::path stage = scratch.root() / "stage";
    const fs::path dest = stage / "out";
    ExtractOptions options;
    // A small disk: what an entry may unpack to stays bounded.
    options.disk_space = [](const fs::path&) -> Result<DiskSpace> {
        return DiskSpace{(1ull << 30) + (64ull << 20), 100ull << 30};
    };
    (void)extract(archive, dest, options);

    for (const auto& e : fs::directory_iterator(scratch.root()))
        require(e.path() == archive || e.path() == stage, "something written beside the staging folder");
    if (!fs::exists(stage)) return;
    for (const auto& e : fs::directory_iterator(stage)) require(e.path() == dest, "something written beside the destination");
    if (!fs::exists(dest)) return;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        const auto st = it->symlink_status();
        require(fs::is_directory(st) || fs::is_regular_file(st), "extraction made a link, device or pipe");
    }
}

}  // namespace qh::fuzz
