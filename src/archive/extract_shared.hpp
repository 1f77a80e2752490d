// What the zip and 7z extractions share: the writer of an entry's file and what it tells.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extractor.hpp"
#include "base/error.hpp"
#include "log/log.hpp"
#include "net/sha256.hpp"
#include "platform/file_writer.hpp"

namespace qh::extract_detail {

// The log target extraction has always written under; readers of the log filter by it, so it
// stays although the code now lives in archive/.
inline constexpr const char* kTarget = QH_TARGET("install::extractor");

using platform::FileWriteOptions;
using platform::FileWriter;
using platform::SpaceGuard;
using platform::WriteFolder;

// Extracted files are runnable by their owner (the client must be); no recorded mode is
// applied.
inline constexpr unsigned kFileMode = 0744;

// What an extraction tells its caller, gathered from the workers that write its files: the
// bytes written so far (options.on_progress, at most once per progress_interval) and, when
// asked for (options.written), every file written with its size and SHA-256.
class ExtractLog {
public:
    explicit ExtractLog(const ExtractOptions& options) : options_(options) {}
    bool records_files() const { return options_.written != nullptr; }
    bool reports_progress() const { return bool(options_.on_progress); }
    // `index`: the entry's place in the archive.
    void add(std::size_t index, ExtractedFile file);
    void wrote(std::uint64_t bytes);
    // After a successful extraction: the files in archive order, once per path (the later
    // entry wins), handed to options.written.
    void finish();

private:
    const ExtractOptions& options_;
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, ExtractedFile>> files_;
    std::atomic<std::uint64_t> done_{0};
    std::mutex progress_mutex_;
    std::chrono::steady_clock::time_point reported_ = std::chrono::steady_clock::now();
};

// One entry's file being written; when the log records files, its SHA-256 is taken as the
// bytes pass.
class EntryFile {
public:
    static Result<EntryFile> create(const WriteFolder& writer, const std::vector<std::string>& components,
                                    const std::string& name, SpaceGuard* space, std::optional<std::uint64_t> size,
                                    ExtractLog* log);
    FileWriter& out() { return *out_; }
    // Finishes the file and records it as the entry at `index`.
    Status finish(std::size_t index);

private:
    EntryFile() = default;
    std::unique_ptr<Sha256> hash_;  // stays in place when the file moves: the writer's digest holds it
    std::optional<FileWriter> out_;
    std::string path_;
    ExtractLog* log_ = nullptr;
};

struct IndexedError {
    std::size_t index;
    LauncherError error;
};

// A NUL or another control character (U+0001 to U+001F, U+007F): never part of a name that
// is created on disk.
constexpr bool has_control_character(std::string_view name) {
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// What extracted_bytes says of each kind.
std::optional<std::uint64_t> zip_extracted_bytes(const std::filesystem::path& archive);
std::optional<std::uint64_t> sevenz_extracted_bytes(const std::filesystem::path& archive);

// The first `count` components joined with "/".
std::string joined_components(const std::vector<std::string>& components, std::size_t count);

}  // namespace qh::extract_detail
