/*
 * Gathers a summary, the running games, settings, cached manifest files, install records and logs
 * into one zip archive. write_diagnostics_bundle picks the temp folder;
 * write_diagnostics_bundle_in creates the archive there, adds the parts in a fixed order and
 * returns its path as text. The first part that fails ends the work. Files that do not exist are
 * skipped without an error, so a fresh data folder can still give a bundle. Files from disk go in
 * through zip_add_file_if_exists, which redacts URLs on the way.
 */
#include "maintenance/diagnostics.hpp"

#include <array>

#include <fmt/format.h>

#include "base/url.hpp"
#include "base/version.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::diagnostics");
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kLongestLine = 1 << 20;  // past this a line is written in pieces

// `false` keeps file_stat from following links, so a link to a folder is not a directory here. A
// failed stat counts as no directory too.
bool is_real_dir(const fs::path& path) {
    const auto st = platform::file_stat(path, false);
    return st && st->kind == platform::FileKind::Directory;
}

// The folder's entries in listing order; none when it cannot be listed or is a link.
template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
    if (!is_real_dir(dir)) return;
    // `f` returns true to go on to the next entry and false to stop.
    for (const fs::path& entry : platform::folder_entries(dir))
        if (!f(entry)) return;
}

}  // namespace

std::string diagnostics_bundle_name(const UtcDateTime& now, std::string_view uuid) {
    // With the fraction at 0 and '-' and ':' dropped, the example becomes 20250102T030405Z; some
    // systems do not allow colons in file names. The uuid keeps two bundles of the same second
    // apart.
    const std::string stamp = format_rfc3339(UtcDateTime{now.seconds, 0});  // 2025-01-02T03:04:05Z
    std::string compact;
    for (char c : stamp)
        if (c != '-' && c != ':') compact += c;
    return fmt::format("QuillhavenLauncher-diagnostics-{}-{}.zip", compact, uuid);
}

std::string diagnostics_summary(const UtcDateTime& now, const fs::path& root) {
    std::string generated = format_rfc3339(now);
    // Writes the offset in figures, so 03:04:05Z becomes 03:04:05+00:00.
    if (generated.ends_with('Z')) generated.replace(generated.size() - 1, 1, "+00:00");
    return fmt::format(
        "Quillhaven Launcher diagnostics\nGenerated: {}\nLauncher version: {}\nData root: {}\nVersions dir: {}\n"
        "Logs dir: {}\n",
        generated, kLauncherVersion, lossy_path_text(root), lossy_path_text(root / "versions"),
        lossy_path_text(root / "logs"));
}

std::string running_processes_json(const std::vector<RunningGame>& games) {
    // Starts as an array, so that no running games gives [] and not null.
    OrderedJson list = OrderedJson::array();
    for (const auto& g : games) list.push_back(to_json(g));
    // `replace` puts the replacement character in place of invalid UTF-8, where the default
    // handler would throw.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status zip_add_bytes(ZipWriter& zip, std::string_view name, std::string_view bytes) {
    QH_TRY(zip.start_entry(name));
    return zip.write(bytes);
}

Status zip_add_file_if_exists(ZipWriter& zip, const fs::path& source, std::string_view name) {
    // A link is not a file here: it could point anywhere, a token file of a server included.
    if (!platform::is_regular_file_nofollow(source)) return {};
    // From here on an error leaves an entry begun, so the caller must give up the archive, as
    // write_diagnostics_bundle_in does.
    QH_TRY(zip.start_entry(name));
    auto in = platform::SourceFile::open(source);
    if (!in) return fail(LauncherError::io(in.error()));
    // Whole lines are redacted (a URL never spans one): the settings keep the base URL with
    // its credentials, and logs written before redaction may hold one too.
    std::array<char, kChunk> buf;
    std::string pending;
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return fail(LauncherError::io(n.error()));
        if (*n == 0) break;
        pending.append(buf.data(), *n);
        // A read can end in the middle of a line, so only the text up to the last line feed goes
        // out. If the first 8192 bytes have their last line feed at offset 8000, 8001 bytes are
        // written and 191 wait for the next read.
        const auto line_end = pending.rfind('\n');
        if (line_end == std::string::npos && pending.size() < kLongestLine) continue;
        const std::size_t upto = line_end == std::string::npos ? pending.size() : line_end + 1;
        QH_TRY(zip.write(redact_urls_in(std::string_view(pending).substr(0, upto))));
        pending.erase(0, upto);
    }
    // What remains is a last line without a line feed, or nothing.
    return zip.write(redact_urls_in(pending));
}

Status zip_add_install_records(ZipWriter& zip, const fs::path& root) {
    // Starts as success and stays so when the folder is missing or holds no installs. The callback
    // stops at the first failure, so a later success cannot overwrite it.
    Status status;
    for_each_entry(versions_dir(root), [&](const fs::path& entry) {
        if (!is_real_dir(entry)) return true;
        const std::string name = lossy_path_text(entry.filename());
        status = zip_add_file_if_exists(zip, entry / ".install.json", fmt::format("installs/{}/.install.json", name));
        return status.has_value();
    });
    return status;
}

Status zip_add_logs(ZipWriter& zip, const fs::path& logs) {
    Status status;
    for_each_entry(logs, [&](const fs::path& entry) {
        // Subfolders are passed over, not searched.
        if (!platform::is_regular_file_nofollow(entry)) return true;
        status = zip_add_file_if_exists(zip, entry, fmt::format("logs/{}", lossy_path_text(entry.filename())));
        return status.has_value();
    });
    return status;
}

Result<std::string> write_diagnostics_bundle_in(const fs::path& dir, const fs::path& root, RunningGames& running) {
    const fs::path path = dir / diagnostics_bundle_name(UtcDateTime::now(), platform::random_uuid_v4());
    QH_TRY_ASSIGN(auto created, ZipWriter::create(path));
    ZipWriter zip = std::move(created);

    // A lambda, so that an early return from QH_TRY leads to the cleanup below and does not leave
    // the whole function.
    auto write_all = [&]() -> Status {
        const std::string games = running_processes_json(snapshot_running_games(running));
        const std::string summary = diagnostics_summary(UtcDateTime::now(), root);
        QH_TRY(zip_add_bytes(zip, "summary.txt", summary));
        QH_TRY(zip_add_bytes(zip, "running-processes.json", games));
        QH_TRY(zip_add_file_if_exists(zip, settings_path(root), "config/settings.json"));
        QH_TRY(zip_add_file_if_exists(zip, cached_manifest_path(root), "cache/manifest.json"));
        QH_TRY(zip_add_file_if_exists(zip, manifest_etag_path(root), "cache/manifest.etag"));
        QH_TRY(zip_add_install_records(zip, root));
        QH_TRY(zip_add_logs(zip, logs_dir(root)));
        // Comes after the last entry, and its result counts: a failure to complete the archive is
        // handled like a failed part.
        return zip.finish();
    };
    if (Status written = write_all(); !written) {
        // A cut-off bundle is of no use to anyone; it goes, so that none is mistaken for whole.
        zip.abandon();
        (void)platform::remove_path(path);
        // Reports the error that ended the work; the result of the removal above is ignored so
        // that it cannot replace it.
        return fail(written.error());
    }
    return lossy_path_text(path);
}

Result<std::string> write_diagnostics_bundle(const fs::path& root, RunningGames& running) {
    const auto tmp = platform::temp_folder();
    if (!tmp) return fail(LauncherError::io(tmp.error()));
    return write_diagnostics_bundle_in(*tmp, root, running);
}

}  // namespace qh
