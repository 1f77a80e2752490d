// What the zip and 7z extractions share: the writer of an entry's file, the first failure in
// archive order among workers writing side by side, and the test that such entries never meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "log/log.hpp"
#include "platform/file_writer.hpp"

namespace qh::extract_detail {

inline constexpr const char* kTarget = QH_TARGET("install::extractor");

using platform::FileWriteOptions;
using platform::FileWriter;
using platform::SpaceGuard;
using platform::WriteFolder;

// Extracted files are runnable by their owner (the client must be); no recorded mode is
// applied.
inline constexpr unsigned kFileMode = 0744;

// The writer of one entry's file, created or truncated, within the extraction's space guard.
Result<FileWriter> entry_file(const WriteFolder& writer, const std::vector<std::string>& components, const std::string& name,
                              SpaceGuard* space, std::optional<std::uint64_t> size);

struct IndexedError {
    std::size_t index;
    LauncherError error;
};

// The failure of the entry that comes first in the archive, among workers writing side by
// side: the one that writing one entry after another would have met.
class FirstFailure {
public:
    void record(IndexedError failure) {
        std::lock_guard hold(mutex_);
        if (first_ && first_->index <= failure.index) return;
        index_.store(failure.index);
        first_ = std::move(failure);
    }
    // Entries after a failed one would not have been written.
    bool beyond(std::size_t index) const { return index > index_.load(); }
    std::optional<IndexedError> take() { return std::move(first_); }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> index_{SIZE_MAX};
    std::optional<IndexedError> first_;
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

// Workers for one extraction: one per usable core, at most 8.
unsigned cores_up_to_8();

// The first `count` components joined with "/".
std::string joined_components(const std::vector<std::string>& components, std::size_t count);
// Side by side, entries must not meet: two writing one file (the later one must win), or a
// file where another entry needs a folder (which of them fails would depend on timing).
bool paths_independent(const std::vector<const std::vector<std::string>*>& files, std::set<std::string> folders);

}  // namespace qh::extract_detail
