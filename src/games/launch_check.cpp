/*
 * Decides whether a version's files on disk can be launched, and builds the arguments it is
 * launched with. check_installed_client loads the install record, passes each recorded path
 * through check_record_path before joining it to the version's folder, and stops at the first
 * failure. It only reads, so its answer holds only while the caller keeps other work off the
 * version.
 */
#include "games/launch.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "install/record.hpp"
#include "platform/files.hpp"

namespace qh {
namespace {

// A failed stat becomes none, so callers treat an unreadable path like a missing one.
std::optional<platform::FileStat> stat_following_links(const std::filesystem::path& path) {
    auto st = platform::file_stat(path, true);
    if (!st) return std::nullopt;
    return *st;
}

}  // namespace

Status check_record_path(std::string_view kind_word, std::string_view path) {
    if (auto ok = validate_relative_path(path); !ok) {
        return fail(LauncherError::install_corrupt(
            fmt::format("invalid {} path {}: {}", kind_word, debug_quote(path), ok.error())));
    }
    return {};
}

Result<std::filesystem::path> check_installed_client(const std::filesystem::path& root, const std::string& version) {
    auto loaded = load_install_record(root, version);
    if (!loaded) return fail(std::move(loaded).error());
    const std::filesystem::path& dir = loaded->folder;
    const InstallRecord* record = &loaded->record;

    QH_TRY(check_record_path("client_exe", record->client_exe));
    const std::filesystem::path exe = join_relative(dir, record->client_exe);
    const auto exe_stat = stat_following_links(exe);
    if (!exe_stat || exe_stat->kind != platform::FileKind::Regular) return fail(LauncherError::missing_client_exe(record->client_exe));

    // The server program gets a path check alone; its absence is noticed only if the file list
    // names it too.
    if (record->server_exe) QH_TRY(check_record_path("server_exe", *record->server_exe));

    // Sizes only: full verification is verify_version's work.
    for (const auto& file : record->files) {
        QH_TRY(check_record_path("file", file.path));
        const auto st = stat_following_links(join_relative(dir, file.path));
        if (!st) return fail(LauncherError::install_corrupt(fmt::format("missing file {}", file.path)));
        if (st->kind != platform::FileKind::Regular) return fail(LauncherError::install_corrupt(fmt::format("not a file: {}", file.path)));
        const auto actual = st->size;
        // A file recorded with 100 bytes but holding 90 is refused here, while altered content of
        // equal length passes.
        if (actual != file.size_bytes) {
            return fail(LauncherError::install_corrupt(
                fmt::format("size mismatch for {}: expected {} bytes, got {}", file.path, file.size_bytes, actual)));
        }
    }
    return exe;
}

// No list and an empty list give the same result. Without Steam, {"-w"} becomes {"--no-steam",
// "-w"}.
std::vector<std::string> game_arguments(bool use_steam, const std::optional<std::vector<std::string>>& extra_args) {
    std::vector<std::string> args;
    if (!use_steam) args.emplace_back("--no-steam");
    if (extra_args) args.insert(args.end(), extra_args->begin(), extra_args->end());
    return args;
}

}  // namespace qh
