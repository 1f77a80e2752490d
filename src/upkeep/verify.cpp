#include "upkeep/verify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "rt/worker_group.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "data/lock.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/read_file.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

// Hashing is bound by the cores, and by the disk's queue beyond them.
constexpr unsigned kHashWorkers = 16;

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
    plan.reserve(record.files.size() + record.extracted_files.size() + 2);
    plan.push_back({"client_exe", &record.client_exe, std::nullopt, nullptr});
    if (record.server_exe) plan.push_back({"server_exe", &*record.server_exe, std::nullopt, nullptr});
    for (const auto& f : record.files) plan.push_back({"file", &f.path, f.size_bytes, &f.sha256});
    // An archive install checks what its extraction recorded; one recorded before that, its
    // executables only.
    for (const auto& f : record.extracted_files) plan.push_back({"file", &f.path, f.size_bytes, &f.sha256});

    // Metadata first, in order; the files that pass it are hashed in parallel.
    std::vector<std::optional<std::string>> reasons(plan.size());
    std::vector<std::pair<std::size_t, fs::path>> to_hash;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        FileLook look = look_at_installed_file(folder, plan[i]);
        reasons[i] = std::move(look.reason);
        if (look.needs_hash) to_hash.emplace_back(i, std::move(look.file));
    }

    if (!to_hash.empty()) {
        // A worker that fails leaves its files unhashed: they are reported, never passed.
        std::vector<char> hashed(to_hash.size(), 0);
        rt::WorkerGroup group(to_hash.size(), 1, rt::workers_for(to_hash.size(), 1, kHashWorkers));
        Status ran = group.run([&](rt::Worker& w) {
            std::vector<char> buffer;
            while (const auto s = w.next()) {
                const auto& [index, file] = to_hash[s->begin];
                const std::string& expected = *plan[index].sha256;
                auto digest = sha256_file(file, buffer);
                if (!digest) {
                    reasons[index] = fmt::format("could not hash file: {}", digest.error().display());
                } else if (*digest != expected) {
                    reasons[index] = fmt::format("sha256 mismatch: expected {}, got {}", expected, *digest);
                }
                hashed[s->begin] = 1;
            }
        });
        if (!ran)
            for (std::size_t k = 0; k < to_hash.size(); ++k)
                if (!hashed[k]) reasons[to_hash[k].first] = fmt::format("could not hash file: {}", ran.error().display());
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
                      const std::string& version) {
    if (is_version_running(running, version)) return fail(LauncherError::version_running(version));
    if (!platform::file_stat(version_dir(root, version), true)) return fail(LauncherError::not_installed(version));
    StoreCollection collection;
    {
        // Install, repair and delete of one version take turns through its install lock; the
        // wait runs on the blocking pool. Once hidden, the version is no longer theirs.
        auto lock = rt::blocking([&] { return hold_version(root, version, VersionWork::Delete); });
        if (!lock) return fail(std::move(lock).error());
        if (is_version_running(running, version)) return fail(LauncherError::version_running(version));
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
