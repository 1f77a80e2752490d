#include "install/staged.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "archive/extractor.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "release/manifest.hpp"
#include "rt/runtime.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

bool exists_by_metadata(const fs::path& p) { return platform::file_stat(p, true).has_value(); }

// The staging folder goes with any failure; a later start's sweep would find it otherwise.
Status removing_on_failure(const fs::path& staging, Status result) {
    if (!result) (void)platform::remove_tree(staging);
    return result;
}

}  // namespace

bool already_installed(const fs::path& root, std::string_view version) {
    return exists_by_metadata(version_dir(root, version)) && exists_by_metadata(install_record_path(root, version));
}

namespace {

// The record's sync, on a task of its own while the staging folder is filled.
class PreparedRecord {
public:
    PreparedRecord(const fs::path& root, const InstallRecord& record) {
        // Waited for before the destructor returns, so the references outlive the task.
        auto task = std::make_shared<std::packaged_task<Result<fs::path>()>>([&root, &record]() -> Result<fs::path> {
            try {
                return prepare_install_record(root, record);
            } catch (const std::exception& e) {
                return fail(LauncherError::other(fmt::format("record task failed: {}", e.what())));
            }
        });
        auto pending = task->get_future();
        try {
            rt::spawn([task] { (*task)(); });
            pending_ = std::move(pending);
        } catch (const std::system_error&) {
            // no thread to be had: the commit writes the record itself
        }
    }
    ~PreparedRecord() {
        wait();
        if (file_ && *file_) platform::remove_file(**file_);  // not taken by a commit
    }
    PreparedRecord(const PreparedRecord&) = delete;
    PreparedRecord& operator=(const PreparedRecord&) = delete;

    // The synced record file, or none when it could not be written (the commit then tries
    // again itself and reports its own error). Taking it leaves its removal to the commit.
    std::optional<fs::path> take() {
        wait();
        if (!file_ || !*file_) return std::nullopt;
        auto out = std::move(**file_);
        file_.reset();
        return out;
    }

private:
    void wait() {
        if (pending_.valid()) file_ = pending_.get();
    }
    std::future<Result<fs::path>> pending_;
    std::optional<Result<fs::path>> file_;
};

}  // namespace

Status finish_staged_install(StagedInstall install, const EventSink& events, std::string_view task,
                             const StagingFill& fill) {
    const fs::path staging = staging_path(install.root, platform::random_uuid_v4());
    InstallRecord record;
    record.version = install.version;
    record.platform = std::string(kPlatformKey);
    record.sha256 = std::move(install.sha256);
    record.installed_at = UtcDateTime::now();
    record.source_url = redact_url(install.source_url);  // a record is shown and bundled
    record.client_exe = install.client_exe;
    record.server_exe = install.server_exe;
    record.files = std::move(install.files);
    // A record that lists what the fill wrote cannot be written before it.
    std::optional<PreparedRecord> prepared;
    if (!install.extracted) prepared.emplace(install.root, record);

    send_install_event(events, InstallEvent::extracting(install.extraction.at(0)));
    Status filled;
    try {
        filled = rt::blocking([&] { return fill(staging, record.files); });
    } catch (const std::exception& e) {
        filled = fail(LauncherError::other(fmt::format("{} task panicked: {}", task, e.what())));
    }
    QH_TRY(removing_on_failure(staging, std::move(filled)));
    if (install.extracted) record.extracted_files = std::move(*install.extracted);
    send_install_event(events, InstallEvent::extracting(install.extraction.at(install.extraction.total)));

    if (auto exe = require_client_exe(staging, install.client_exe); !exe)
        return removing_on_failure(staging, fail(std::move(exe).error()));

    auto file = prepared ? prepared->take() : std::nullopt;
    send_install_event(events, InstallEvent::finalizing());
    if (!file) return removing_on_failure(staging, commit_install(install.root, install.version, staging, record));
    Status committed = commit_prepared_install(install.root, install.version, staging, *file);
    if (!committed) platform::remove_file(*file);
    return removing_on_failure(staging, std::move(committed));
}

}  // namespace qh
