#include <algorithm>
#include <cerrno>

#include "log/logger.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qh::log {

namespace fs = std::filesystem;

// A day whose file could not be opened is retried at most this often; meanwhile lines go to
// the previous day's file.
static constexpr std::chrono::seconds kReopenRetry{60};

DailyFileWriter::DailyFileWriter(fs::path dir, std::string prefix, std::size_t max_files, Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(max_files), clock_(std::move(clock)) {}

DailyFileWriter::~DailyFileWriter() = default;

Status DailyFileWriter::open() { return open_for(format_utc_date(clock_())); }

fs::path DailyFileWriter::current_path() const { return dir_ / (prefix_ + "." + date_); }

Status DailyFileWriter::open_for(const std::string& date) {
    if (const std::error_code ec = platform::make_folders(dir_)) return fail(LauncherError::io(ec));
    const std::string name = prefix_ + "." + date;
    if (max_files_ > 0) prune(name);
    const fs::path path = dir_ / name;
    auto fd = platform::open_for_write(path, platform::WriteOpen::AppendOrCreate, 0644);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    fd_ = std::move(*fd);
    date_ = date;
    return {};
}

void DailyFileWriter::prune(const std::string& keep_name) const {
    std::vector<std::string> names;
    for (const fs::path& entry : platform::folder_entries(dir_)) {
        const std::string name = entry.filename().string();
        if (name == keep_name || !name.starts_with(prefix_)) continue;
        // A link counts as what it points to.
        if (const auto st = platform::file_stat(entry, true); !st || st->kind != platform::FileKind::Regular) continue;
        names.push_back(name);
    }
    // The dated names sort oldest first.
    std::sort(names.begin(), names.end());
    const std::size_t keep = max_files_ - 1;
    for (std::size_t i = 0; names.size() - i > keep; ++i) {
        (void)platform::remove_path(dir_ / names[i]);
    }
}

void DailyFileWriter::write(std::string_view line) {
    const TimePoint now = clock_();
    const std::string date = format_utc_date(now);
    if (date != date_ && (!fd_.ok() || now >= next_retry_)) {
        if (!open_for(date)) next_retry_ = now + kReopenRetry;
    }
    if (!fd_.ok()) return;
    platform::write_all(fd_.get(), line);  // a failed line is lost; logging goes on
}

}  // namespace qh::log
