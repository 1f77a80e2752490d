/*
 * Writes the files of archive entries and gathers what the extraction's caller asked to be told.
 * Creating an entry's file ties the writer's callbacks to a hash and to the shared log; finishing
 * it records path, size and digest under the entry's index. Workers share the log, so one mutex
 * guards the file list, another the time of the last report, and the byte count is atomic.
 */
#include "archive/extract_shared.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>


namespace qh::extract_detail {

void ExtractLog::add(std::size_t index, ExtractedFile file) {
    std::lock_guard hold(mutex_);
    files_.emplace_back(index, std::move(file));
}

void ExtractLog::wrote(std::uint64_t bytes) {
    done_.fetch_add(bytes, std::memory_order_relaxed);
    // One report at a time; a worker that finds another reporting goes on writing. The count
    // is read under the lock, so reports never go down.
    std::unique_lock hold(progress_mutex_, std::try_to_lock);
    if (!hold) return;
    const auto now = std::chrono::steady_clock::now();
    // reported_ starts at the log's construction, so the first report waits out the interval too.
    // Bytes from calls that return early stay in done_ and appear in the next report.
    if (now - reported_ < options_.progress_interval) return;
    reported_ = now;
    options_.on_progress(done_.load(std::memory_order_relaxed));
}

void ExtractLog::finish() {
    if (!options_.written) return;
    std::lock_guard hold(mutex_);
    // Workers finish in any order; sorting by entry index makes a later position mean a later
    // entry. With "a", "b", "a" at 0, 1 and 2, last["a"] becomes 2 and the result is "b", "a".
    std::stable_sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < files_.size(); ++i) last[files_[i].second.path] = i;
    std::vector<ExtractedFile> out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (last[files_[i].second.path] == i) out.push_back(std::move(files_[i].second));
    files_.clear();
    *options_.written = std::move(out);
}

Result<EntryFile> EntryFile::create(const WriteFolder& writer, const std::vector<std::string>& components,
                                    const std::string& name, SpaceGuard* space, std::optional<std::uint64_t> size,
                                    ExtractLog* log) {
    EntryFile file;
    FileWriteOptions options{.mode = kFileMode, .expected_end = size, .space = space};
    // log must not be null. The file keeps its own log_ only when records are wanted, and finish()
    // relies on log_ and hash_ being set together.
    if (log->records_files()) {
        file.hash_ = std::make_unique<Sha256>();
        options.digest = [hash = file.hash_.get()](std::string_view bytes) { hash->update(bytes); };
        file.path_ = joined_components(components, components.size());
        file.log_ = log;
    }
    if (log->reports_progress()) options.on_written = [log](std::uint64_t bytes) { log->wrote(bytes); };
    QH_TRY_ASSIGN(auto out, FileWriter::create(writer, components, name, std::move(options)));
    file.out_.emplace(std::move(out));
    return file;
}

Status EntryFile::finish(std::size_t index) {
    // A file whose writer fails to finish is never recorded. path_ is moved out below, so call
    // this once per file.
    QH_TRY(out_->finish());
    if (log_) log_->add(index, {std::move(path_), out_->position(), hash_->finish_hex()});
    return {};
}

// count must not exceed the number of components: {"a", "b", "c"} with 2 gives "a/b", and 0 gives
// an empty string.
std::string joined_components(const std::vector<std::string>& components, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) key += '/';
        key += components[i];
    }
    return key;
}

}  // namespace qh::extract_detail
