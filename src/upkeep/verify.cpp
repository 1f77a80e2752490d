#include "upkeep/verify.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/cpus.hpp"
#include "data/lock.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/read_file.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

unsigned hash_workers(std::size_t jobs) {
    const unsigned cpus = platform::usable_cpus();
    return static_cast<unsigned>(std::min<std::size_t>({jobs, cpus, 16}));
}

}  // namespace

nlohmann::ordered_json write_verify_issues(const std::vector<VerifyIssue>& issues) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& i : issues) out.push_back(json::to_json(i));
    return out;
}

FileLook look_at_installed_file(const fs::path& folder, const VerifyItem& item) {
    FileLook look;
    if (auto ok = validate_relative_path(*item.path); !ok) {
        look.reason = fmt::format("invalid {} path: {}", item.label, ok.error());
        return look;
    }
    look.file = join_relative(folder, *item.path);
    auto st = platform::file_stat(look.file, true);
    if (!st) {
        look.reason = "missing";
        return look;
    }
    auto own = platform::file_stat(look.file, false);
    if (st->kind != platform::FileKind::Regular || !own || own->kind == platform::FileKind::Symlink) {
        look.reason = "not a file";
        return look;
    }
    if (item.size && st->size != *item.size) {
        look.reason = fmt::format("size mismatch: expected {} bytes, got {}", *item.size, st->size);
        return look;
    }
    look.needs_hash = item.sha256 != nullptr;
    return look;
}

VerifyReport verify_install(const fs::path& folder, const InstallRecord& record) {
    std::vector<VerifyItem> plan;
    plan.reserve(record.files.size() + 2);
    plan.push_back({"client_exe", &record.client_exe, std::nullopt, nullptr});
    if (record.server_exe) plan.push_back({"server_exe", &*record.server_exe, std::nullopt, nullptr});
    for (const auto& f : record.files) plan.push_back({"file", &f.path, f.size_bytes, &f.sha256});

    // Metadata first, in order; the files that pass it are hashed in parallel.
    std::vector<std::optional<std::string>> reasons(plan.size());
    std::vector<std::pair<std::size_t, fs::path>> to_hash;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        FileLook look = look_at_installed_file(folder, plan[i]);
        reasons[i] = std::move(look.reason);
        if (look.needs_hash) to_hash.emplace_back(i, std::move(look.file));
    }

    if (!to_hash.empty()) {
        const unsigned workers = hash_workers(to_hash.size());
        std::atomic<std::size_t> next{0};
        std::latch finished(workers);
        auto work = [&] {
            std::vector<char> buffer;
            for (std::size_t k; (k = next.fetch_add(1)) < to_hash.size();) {
                const auto& [index, file] = to_hash[k];
                const std::string& expected = *plan[index].sha256;
                auto digest = sha256_file(file, buffer);
                if (!digest) {
                    reasons[index] = fmt::format("could not hash file: {}", digest.error().display());
                } else if (*digest != expected) {
                    reasons[index] = fmt::format("sha256 mismatch: expected {}, got {}", expected, *digest);
                }
            }
            finished.count_down();
        };
        for (unsigned w = 0; w < workers; ++w) rt::post_blocking(log::in_current_spans(work));
        finished.wait();
    }

    VerifyReport report;
    report.checked_files = plan.size();
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (reasons[i]) report.issues.push_back({*plan[i].path, std::move(*reasons[i])});
    report.ok = report.issues.empty();
    return report;
}

Result<VerifyReport> verify_version(const fs::path& root, const std::string& version) {
    auto loaded = load_install_record(root, version);
    if (!loaded) return fail(std::move(loaded).error());
    return verify_install(loaded->folder, loaded->record);
}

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
        auto lock = rt::blocking([&] { return lock_file_exclusive(install_lock_path(root, version)); });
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
