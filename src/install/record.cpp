#include "install/record.hpp"

#include <system_error>

#include "data/paths.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "platform/random.hpp"

namespace qh {

nlohmann::ordered_json install_record_json(const InstallRecord& r) {
    auto j = json::to_json(r);
    if (r.files.empty()) j.erase("files");  // an archive install writes seven keys
    return j;
}

std::string write_install_record(const InstallRecord& r) { return json::dump_pretty(install_record_json(r)); }

Result<InstallRecord> read_install_record(std::string_view content) {
    auto r = json::parse<InstallRecord>(content);
    if (!r) return fail(r.error().to_launcher_error());
    return std::move(*r);
}

std::expected<PackageManifest, std::string> read_package_manifest(std::string_view body) {
    auto r = json::parse<PackageManifest>(body);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::vector<PackageFile> clone_package_files(const std::vector<PackageFile>& files) { return files; }

Status commit_install(const fs::path& root, std::string_view version, const fs::path& staging,
                      const InstallRecord& record) {
    std::string body;
    try {
        body = write_install_record(record);
    } catch (const nlohmann::json::exception& e) {
        return fail(LauncherError::json(e.what()));
    }
    QH_TRY(write_atomic(staging / ".install.json", body, kInstallRecordCap));

    const fs::path target = version_dir(root, version);
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (ec || !fs::exists(st)) {
        fs::rename(staging, target, ec);
        if (ec) return fail(LauncherError::io(ec));
        return {};
    }

    const fs::path side = versions_dir(root) / (".old-" + platform::random_uuid_v4());
    fs::rename(target, side, ec);
    if (ec) return fail(LauncherError::io(ec));
    fs::rename(staging, target, ec);
    if (ec) {
        std::error_code restore;
        fs::rename(side, target, restore);  // best effort; the rename's own error is the answer
        return fail(LauncherError::io(ec));
    }
    (void)platform::remove_tree(side);  // the new version is in place; a leftover side folder is harmless
    return {};
}

Result<LoadedInstall> load_install_record(const fs::path& root, const std::string& version) {
    LoadedInstall out;
    out.folder = version_dir(root, version);
    if (!platform::file_stat(out.folder, true)) return fail(LauncherError::not_installed(version));
    const fs::path record_path = install_record_path(root, version);
    if (!platform::file_stat(record_path, true)) return fail(LauncherError::not_installed(version));
    // A FIFO, device or huge file planted as the record is refused at once as unreadable.
    auto bytes = read_whole_file(record_path, kInstallRecordCap);
    if (!bytes) return fail(std::move(bytes).error());
    auto record = read_install_record(*bytes);
    if (!record) return fail(std::move(record).error());
    out.record = std::move(*record);
    return out;
}

}  // namespace qh
