// What the publishing tool's parts share: the build to publish, checked as the launcher
// would check it, and the refusal that ends the tool with status 1 having changed nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace publish {

namespace fs = std::filesystem;

// A refusal or a failure: the message goes to standard error and the tool exits 1.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct BuildFile {
    std::string path;  // below the build, components joined by "/"
    std::uint64_t size = 0;
};

// A build folder as the launcher would install it: regular files and folders only, every
// path one that a package manifest and an archive may carry.
struct BuildTree {
    fs::path root;
    std::vector<BuildFile> files;     // in byte order of their paths
    std::vector<std::string> folders; // every folder below the root, the same order
    std::uint64_t total_bytes = 0;
};

// Walks `root` without following links. Refuses a link, a special file, a name that is not
// UTF-8 or holds a backslash (the launcher splits paths there), and any path the launcher's
// package path rule refuses; each refusal names the file.
BuildTree read_build(const fs::path& root);

// Refuses when `exe` (client_exe or server_exe, by `what`) is no valid file path, or names
// no file of the build.
void require_file(const BuildTree& build, const std::string& what, const std::string& exe);

// An existing zip or 7z: its format, and its entries checked as read_build checks a folder
// (links and special entries, names, one path twice, a file where a folder must be), with
// the executables required.
enum class ArchiveFormat { zip, sevenz };
ArchiveFormat check_archive(const fs::path& archive, const std::string& client_exe,
                            const std::optional<std::string>& server_exe);

// Progress on standard error while a long step runs, only when that is a terminal.
class Progress {
public:
    Progress(std::string what, std::uint64_t total);
    void add(std::uint64_t done);
    void finish();

private:
    std::string what_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool tty_;
    std::int64_t shown_ms_ = 0;
};

struct PackOptions {
    unsigned workers = 1;
    int sevenz_level = 5;
};

// Each writes `out` (which must not exist) from the build. Refusal on any failure; the
// caller removes what was written.
void pack_zip(const BuildTree& build, const fs::path& out, const PackOptions& options);
void pack_7z(const BuildTree& build, const fs::path& out, const PackOptions& options);

// The objects of a packaged version, written into `store` (store/<aa>/<sha256>) unless the
// same object is there; answers each file's digest, in build order. `created` gets every
// object and shard folder this call made (as plain strings: a path object per file costs a
// tree of its components), so that a failure later can take them back.
std::vector<std::string> pack_objects(const BuildTree& build, const fs::path& store, const PackOptions& options,
                                      std::vector<std::string>& created);

}  // namespace publish
