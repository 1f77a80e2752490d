/*
 * Writes one packaged version of a sample release to disk and answers the artifact record that
 * points to it. write_packaged_version passes the client, two small text files and a run of
 * generated data files through put_object, which stores the bytes under their digest and hands
 * back a manifest entry. The entries go into package.json in that order. Generated bytes depend
 * only on index, generation and size, so versions written to one folder share the objects they
 * have in common.
 */
#include "packaged.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "net/sha256.hpp"

namespace make_release {
namespace fs = std::filesystem;

namespace {

// Deterministic bytes for data file `index` of `generation`.
std::string data_bytes(std::uint64_t index, std::uint64_t generation, std::uint64_t size) {
    std::string out(size, '\0');
    // Index and generation are mixed in through different multipliers, so that the files of one
    // generation start the steps below from different states.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (index * 0xBF58476D1CE4E5B9ULL) ^ (generation * 0x94D049BB133111EBULL);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last copy is cut to what is left: a size of 20 takes 8, 8 and 4 bytes.
        std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, out.size() - i));
    }
    return out;
}

// Stores the bytes as their object and answers the package manifest's entry for them.
nlohmann::ordered_json put_object(const fs::path& out, const std::string& path, const std::string& bytes) {
    qh::Sha256 h;
    h.update(bytes);
    const std::string sha = h.finish_hex();
    const fs::path object = out / "store" / sha.substr(0, 2) / sha;
    // The name is the digest, so an object already there is taken to hold these bytes.
    if (!fs::exists(object)) {
        fs::create_directories(object.parent_path());
        std::ofstream f(object, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + object.string());
    }
    nlohmann::ordered_json entry;
    entry["path"] = path;
    entry["size_bytes"] = bytes.size();
    entry["sha256"] = sha;
    return entry;
}

}  // namespace

nlohmann::ordered_json write_packaged_version(const fs::path& out, const std::string& version,
                                              std::uint64_t generation, const std::string& client,
                                              const PackagedOptions& options) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    files.push_back(put_object(out, "bin/quillhaven-client", client));
    files.push_back(put_object(out, "version.txt", version + "\n"));
    files.push_back(put_object(out, "readme.txt",
                               "Quillhaven " + version + " - packaged sample build made by quillhaven-make-release.\n"));
    for (std::uint64_t i = 0; i < options.files; ++i) {
        // With changed_every 8 and 24 files, files 0, 8 and 16 follow the generation and the rest
        // use 0. The test for zero comes first because the remainder would divide by it.
        const bool changes = options.changed_every > 0 && i % options.changed_every == 0;
        // Nested as game builds are: 100 files a folder, 10 folders a pack.
        files.push_back(put_object(out, fmt::format("data/pack-{:03}/group-{}/asset-{:06}.bin", i / 1000, i / 100 % 10, i),
                                   data_bytes(i, changes ? generation : 0, options.file_kib * 1024)));
    }
    nlohmann::ordered_json package;
    package["schema_version"] = 1;
    package["version"] = version;
    package["platform"] = "windows-x86_64";
    package["files"] = files;
    const fs::path file = out / version / "package.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << package.dump(2) << "\n";

    nlohmann::ordered_json artifact;
    artifact["package_manifest"] = version + "/package.json";
    artifact["client_exe"] = "bin/quillhaven-client";
    return artifact;
}

}  // namespace make_release
