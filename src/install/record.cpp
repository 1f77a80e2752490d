#include "install/record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "platform/random.hpp"

namespace qh {

nlohmann::ordered_json install_record_json(const InstallRecord& r) {
    auto j = json::to_json(r);
    if (r.files.empty()) j.erase("files");  // an archive install writes seven keys
    if (r.extracted_files.empty()) j.erase("extracted_files");  // and its list of what it wrote
    return j;
}

namespace {

// A text as the JSON writer writes it: quoted, with the escapes for the quotation mark, the
// backslash and the control characters, and everything else unchanged.
void append_quoted(std::string& out, std::string_view s) {
    // Most texts (paths, digests) are ASCII with nothing to escape: written in one piece.
    if (std::all_of(s.begin(), s.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
        })) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    if (!valid_utf8(s)) {  // the writer's replacement characters, from the writer itself
        out += json::dump_compact(nlohmann::ordered_json(std::string(s)));
        return;
    }
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out.push_back(ch);
        }
    }
    out.push_back('"');
}

// One list of files, streamed: `,` then the key and the array, without the closing brace.
void append_file_list(std::string& out, std::string_view key, const std::vector<PackageFile>& files);

}  // namespace

// The indented form of install_record_json, with the file list written straight into the
// text: a record of a million files never becomes a tree of a million objects.
std::string write_install_record(const InstallRecord& r) {
    InstallRecord head{r.version, r.platform, r.sha256, r.installed_at, r.source_url, r.client_exe, r.server_exe, {}, {}};
    std::string out = json::dump_pretty(install_record_json(head));
    if (r.files.empty() && r.extracted_files.empty()) return out;
    out.resize(out.size() - 2);  // "\n}"
    std::size_t size = out.size() + 32;
    for (const auto* list : {&r.files, &r.extracted_files})
        for (const auto& f : *list) size += f.path.size() + f.sha256.size() + 128;
    out.reserve(size);
    if (!r.files.empty()) append_file_list(out, "files", r.files);
    if (!r.extracted_files.empty()) append_file_list(out, "extracted_files", r.extracted_files);
    out += "\n}";
    return out;
}

namespace {

void append_file_list(std::string& out, std::string_view key, const std::vector<PackageFile>& files) {
    out += ",\n  \"";
    out += key;
    out += "\": [";
    bool first = true;
    for (const auto& f : files) {
        out += first ? "\n    {\n      \"path\": " : ",\n    {\n      \"path\": ";
        first = false;
        append_quoted(out, f.path);
        out += ",\n      \"size_bytes\": ";
        out += std::to_string(f.size_bytes);
        out += ",\n      \"sha256\": ";
        append_quoted(out, f.sha256);
        out += "\n    }";
    }
    out += "\n  ]";
}

}  // namespace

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

namespace {

Result<std::string> record_body(const InstallRecord& record) {
    try {
        return write_install_record(record);
    } catch (const nlohmann::json::exception& e) {
        return fail(LauncherError::json(e.what()));
    }
}

Status move_into_place(const fs::path& root, std::string_view version, const fs::path& staging);

}  // namespace

Status commit_install(const fs::path& root, std::string_view version, const fs::path& staging,
                      const InstallRecord& record) {
    QH_TRY_ASSIGN(const auto body, record_body(record));
    QH_TRY(write_atomic(staging / ".install.json", body, kInstallRecordCap));
    return move_into_place(root, version, staging);
}

Result<fs::path> prepare_install_record(const fs::path& root, const InstallRecord& record) {
    QH_TRY_ASSIGN(const auto body, record_body(record));
    return write_synced_temp(staging_dir(root) / "install-record", body, kInstallRecordCap);
}

Status commit_prepared_install(const fs::path& root, std::string_view version, const fs::path& staging,
                               const fs::path& prepared) {
    // Over whatever the fill left under the record's name, as write_atomic's rename would.
    if (const int err = platform::rename_path(prepared, staging / ".install.json"); err != 0)
        return fail(LauncherError::io_errno(err));
    return move_into_place(root, version, staging);
}

namespace {

Status move_into_place(const fs::path& root, std::string_view version, const fs::path& staging) {
    const fs::path target = version_dir(root, version);
    if (!platform::file_stat(target, true)) {
        if (const int err = platform::rename_path(staging, target); err != 0) return fail(LauncherError::io_errno(err));
        return {};
    }

    const fs::path side = versions_dir(root) / (".old-" + platform::random_uuid_v4());
    if (const int err = platform::rename_path(target, side); err != 0) return fail(LauncherError::io_errno(err));
    if (const int err = platform::rename_path(staging, target); err != 0) {
        (void)platform::rename_path(side, target);  // best effort; the rename's own error is the answer
        return fail(LauncherError::io_errno(err));
    }
    (void)platform::remove_tree(side);  // the new version is in place; a leftover side folder is harmless
    return {};
}

}  // namespace

Result<LoadedInstall> load_install_record(const fs::path& root, const std::string& version) {
    LoadedInstall out;
    out.folder = version_dir(root, version);
    if (!platform::file_stat(out.folder, true)) return fail(LauncherError::not_installed(version));
    const fs::path record_path = install_record_path(root, version);
    if (!platform::file_stat(record_path, true)) return fail(LauncherError::not_installed(version));
    // A FIFO, device or huge file planted as the record is refused at once as unreadable.
    QH_TRY_ASSIGN(const auto bytes, read_whole_file(record_path, kInstallRecordCap));
    QH_TRY_ASSIGN(out.record, read_install_record(bytes));
    return out;
}

}  // namespace qh
