#include "archive/extractor.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "archive/extract_shared.hpp"
#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr unsigned char k7zSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

}  // namespace

std::optional<std::uint64_t> extracted_bytes(const fs::path& archive_path) {
    unsigned char head[6] = {};
    auto fd = platform::open_for_read(archive_path);
    if (!fd) return std::nullopt;
    auto n = platform::read_some(fd->get(), head, sizeof head);
    if (!n || *n < 6) return std::nullopt;
    if (std::memcmp(head, k7zSignature, 6) == 0) return extract_detail::sevenz_extracted_bytes(archive_path);
    if (head[0] == 0x50 && head[1] == 0x4B) return extract_detail::zip_extracted_bytes(archive_path);
    return std::nullopt;
}

Status extract_archive(const fs::path& archive_path, const fs::path& dest, std::string_view client_exe,
                       const ExtractOptions& options) {
    unsigned char head[6] = {};
    std::size_t got = 0;
    {
        auto fd = platform::open_for_read(archive_path);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        auto n = platform::read_some(fd->get(), head, sizeof head);
        if (!n) return fail(LauncherError::io_errno(n.error()));
        got = *n;
    }
    if (got < 6)
        return fail(LauncherError::other(fmt::format("archive too small to identify format ({} bytes)", got)));
    if (std::memcmp(head, k7zSignature, 6) == 0) {
        QH_TRY(extract_7z(archive_path, dest, options));
    } else if (head[0] == 0x50 && head[1] == 0x4B) {
        QH_TRY(extract_zip(archive_path, dest, options));
    } else {
        return fail(LauncherError::other(fmt::format(
            "unknown archive format (header: [{:02X}, {:02X}, {:02X}, {:02X}, {:02X}, {:02X}]) — expected zip (50 4B …) "
            "or 7z (37 7A BC AF 27 1C)",
            head[0], head[1], head[2], head[3], head[4], head[5])));
    }
    QH_TRY(require_client_exe(dest, client_exe));
    return {};
}

Status validate_extracted_tree(const fs::path& root, const fs::path& dir) {
    // The staging folder itself may be reached through a link; nothing below it is followed.
    auto folder = platform::Folder::open(dir, dir == root);
    if (!folder) return fail(LauncherError::io_errno(folder.error()));
    auto names = folder->names();
    if (!names) return fail(LauncherError::io_errno(names.error()));
    for (const auto& name : *names) {
        const fs::path path = dir / name;
        auto [mismatch, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        if (mismatch != root.end()) return fail(LauncherError::other("extract path escaped root: prefix not found"));
        const std::string rel = path.lexically_relative(root).generic_string();
        if (auto ok = validate_relative_path(rel); !ok)
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", rel, ok.error())));
        const auto st = folder->entry(name);
        if (!st) return fail(LauncherError::io_errno(st.error()));
        if (st->kind == platform::FileKind::Directory) QH_TRY(validate_extracted_tree(root, path));
    }
    return {};
}

Result<fs::path> require_client_exe(const fs::path& root, std::string_view relative) {
    const fs::path joined = join_relative(root, relative);
    if (!platform::file_stat(joined, true)) return fail(LauncherError::missing_client_exe(std::string(relative)));
    return joined;
}

}  // namespace qh
