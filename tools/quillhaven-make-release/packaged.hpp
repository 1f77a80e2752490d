// The packaged versions of the sample release: a package manifest per version and its files
// as store objects under store/<aa>/<sha256>. Successive generations of a version share every
// data file but every `changed_every`-th one, so that a second install shows the dedup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace make_release {

struct PackagedOptions {
    std::uint64_t files = 24;         // data files besides the client, version.txt and readme.txt
    std::uint64_t file_kib = 64;      // size of each data file
    std::uint64_t changed_every = 8;  // data files i with i % changed_every == 0 differ per generation
};

// Writes <out>/<version>/package.json and the objects it names (an object already there is
// kept). Answers the manifest's "windows-x86_64" artifact for the version.
nlohmann::ordered_json write_packaged_version(const std::filesystem::path& out, const std::string& version,
                                              std::uint64_t generation, const std::string& client,
                                              const PackagedOptions& options);

}  // namespace make_release
