#include "upkeep/delete.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "data/lock.hpp"
#include "data/paths.hpp"
#include "install/record.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "rt/runtime.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

}  // namespace

namespace {

// Out of sight first, then removed: a removal that stops part way never leaves a version
// without its record in the Library; the start-up sweep finishes the hidden folder.
Status remove_version_folder(const fs::path& root, const std::string& version) {
    const fs::path folder = version_dir(root, version);
    auto versions = platform::Folder::open(versions_dir(root), true);
    if (!versions) return fail(LauncherError::io_errno(versions.error()));
    const std::string name = folder.filename().string();
    if (versions->is_other_file_system(name)) {
        const std::string left = fmt::format("left {} in place: it is on another file system", folder.string());
        QH_WARN(kTarget, fmt::format("version delete incomplete: {}", left), log::str("version", version));
        return fail(LauncherError::io_message(left));
    }
    const std::string hidden = std::string(kDeletingVersionPrefix) + platform::random_uuid_v4();
    if (const int err = versions->rename_entry(name, hidden); err != 0)
        return fail(LauncherError::io_message(fmt::format("could not delete {}: {}", folder.string(),
                                                          std::error_code(err, std::system_category()).message())));
    // Links are removed, never followed; a mount inside is left as it is.
    const platform::TreeRemoval removal = versions->remove_tree(hidden);
    if (!removal.complete()) {
        const std::string left = removal.describe();
        QH_WARN(kTarget, fmt::format("version delete incomplete: {}", left), log::str("version", version));
        return fail(LauncherError::io_message(fmt::format("{}; the next start removes what is left", left)));
    }
    return {};
}

}  // namespace

Status delete_version(const fs::path& root, RunningGames& running, DataSizeCache& data_size,
                      const std::string& version, const VersionServer& serving) {
    // A running server holds its executable and folder open: removing them under it would
    // lose the server to the launcher.
    auto in_use = [&]() -> std::optional<LauncherError> {
        if (is_version_running(running, version)) return LauncherError::version_running(version);
        if (serving) {
            if (auto server = serving(version)) return LauncherError::version_serving(version, std::move(*server));
        }
        return std::nullopt;
    };
    if (auto refused = in_use()) return fail(std::move(*refused));
    if (!platform::file_stat(version_dir(root, version), true)) return fail(LauncherError::not_installed(version));
    StoreCollection collection;
    {
        // Install, repair and delete of one version take turns through its install lock; the
        // wait runs on the blocking pool. Once hidden, the version is no longer theirs.
        auto lock = rt::blocking([&] { return hold_version(root, version, VersionWork::Delete); });
        if (!lock) return fail(std::move(lock).error());
        if (auto refused = in_use()) return fail(std::move(*refused));
        if (!platform::file_stat(version_dir(root, version), true)) return fail(LauncherError::not_installed(version));
        // The objects this version links go at once when it was their last user; every other
        // unlinked object keeps its grace (it may belong to an install not linked yet).
        if (auto loaded = load_install_record(root, version))
            for (const auto& f : loaded->record.files) collection.reclaim.push_back(f.sha256);
        Status removed = remove_version_folder(root, version);
        release_lock_file(std::move(*lock));
        clear_data_size(data_size);
        QH_TRY(std::move(removed));
    }

    // Collection waits for store.lock: on the blocking pool, not on this command's worker.
    auto freed = rt::blocking([&] { return gc_store(root, collection); });
    if (!freed) {
        QH_WARN(kTarget, fmt::format("version deleted but gc_store failed: {}", freed.error().display()),
                log::str("version", version));
    } else if (*freed > 0) {
        QH_INFO(kTarget, "version deleted", log::str("version", version), log::num("gc_freed_bytes", *freed));
    } else {
        QH_INFO(kTarget, "version deleted", log::str("version", version));
    }
    clear_data_size(data_size);
    return {};
}

}  // namespace qh
