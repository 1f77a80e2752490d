/*
 * Identifies an archive by its first bytes, hands it to the matching reader and checks the result.
 * The size query and the extraction both go through the same format table, so they cannot disagree
 * about what a file is. Extraction ends by requiring the client executable. The walk that
 * validates an extracted tree is a separate step that extraction does not run itself.
 */
#include "archive/extractor.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "archive/extract_shared.hpp"
#include "data/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

// The length of the longest signature: 7z compares all six bytes, zip only the first two.
constexpr std::size_t kMagicBytes = 6;
using Magic = std::array<unsigned char, kMagicBytes>;
constexpr Magic k7zSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Every archive format the launcher reads: how its first bytes name it, how it is extracted and
// how many bytes its entries hold. A format is added here or nowhere, so its extraction and its
// progress cannot part.
struct ArchiveFormat {
    bool (*matches)(const Magic& head);
    Status (*extract)(const fs::path& archive, const fs::path& dest, const ExtractOptions& options);
    std::optional<std::uint64_t> (*bytes_to_extract)(const fs::path& archive);
};

// The first match wins. The two signatures differ in their first byte, 0x37 against 0x50, so the
// order does not matter now; it would for a new format whose signature overlaps one of these.
constexpr ArchiveFormat kFormats[] = {
    {[](const Magic& h) { return h == k7zSignature; }, extract_7z, extract_detail::sevenz_extracted_bytes},
    {[](const Magic& h) { return h[0] == 0x50 && h[1] == 0x4B; }, extract_zip, extract_detail::zip_extracted_bytes},
};

const ArchiveFormat* format_of(const Magic& head) {
    for (const ArchiveFormat& f : kFormats)
        if (f.matches(head)) return &f;
    return nullptr;
}

// The archive's first bytes and how many of them there are (fewer in a shorter file).
Result<std::pair<Magic, std::size_t>> read_magic(const fs::path& archive_path) {
    // Zero-filled, so bytes the read did not reach are defined but mean nothing; callers compare
    // the count with kMagicBytes before they look at the head.
    Magic head{};
    auto fd = platform::open_for_read(archive_path);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    auto n = platform::read_some(fd->get(), head.data(), head.size());
    if (!n) return fail(LauncherError::io_errno(n.error()));
    return std::pair(head, *n);
}

}  // namespace

// An unreadable, short or unknown file gives nothing here, without a reason; extract_archive
// reports a separate error for each of these cases.
std::optional<std::uint64_t> extracted_bytes(const fs::path& archive_path) {
    auto magic = read_magic(archive_path);
    if (!magic || magic->second < kMagicBytes) return std::nullopt;
    const ArchiveFormat* format = format_of(magic->first);
    return format ? format->bytes_to_extract(archive_path) : std::nullopt;
}

Status extract_archive(const fs::path& archive_path, const fs::path& dest, std::string_view client_exe,
                       const ExtractOptions& options) {
    QH_TRY_ASSIGN(const auto magic, read_magic(archive_path));
    const auto& [head, got] = magic;
    // Checked before the format, so a four-byte file starting 50 4B is reported as too small and
    // never reaches the zip reader.
    if (got < kMagicBytes)
        return fail(LauncherError::other(fmt::format("archive too small to identify format ({} bytes)", got))
                        .because(ErrorCause::DamagedArchive));
    const ArchiveFormat* format = format_of(head);
    if (!format)
        return fail(LauncherError::other(fmt::format(
            "unknown archive format (header: [{:02X}, {:02X}, {:02X}, {:02X}, {:02X}, {:02X}]) — expected zip (50 4B …) "
            "or 7z (37 7A BC AF 27 1C)",
            head[0], head[1], head[2], head[3], head[4], head[5]))
                        .because(ErrorCause::UnsupportedArchive));
    // On failure this returns at once and removes nothing from dest itself; clearing a partial
    // extraction is left to the caller.
    QH_TRY(format->extract(archive_path, dest, options));
    // Only success matters here, so the returned path is dropped. An archive that unpacks well but
    // lacks the client still fails, with its files in place.
    QH_TRY(require_client_exe(dest, client_exe));
    return {};
}

// Start with dir equal to root. The recursion keeps root fixed and moves dir down, so each name is
// judged by its full path from the root. The first failure ends the walk.
Status validate_extracted_tree(const fs::path& root, const fs::path& dir) {
    // The staging folder itself may be reached through a link; nothing below it is followed.
    auto folder = platform::Folder::open(dir, dir == root);
    if (!folder) return fail(LauncherError::io_errno(folder.error()));
    auto names = folder->names();
    if (!names) return fail(LauncherError::io_errno(names.error()));
    for (const auto& name : *names) {
        const fs::path path = dir / name;
        // Compares whole components, not characters: with root "/x/stage", the path "/x/stage2/a"
        // stops at "stage" and is refused, though its text begins alike.
        auto [mismatch, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        if (mismatch != root.end()) return fail(LauncherError::other("extract path escaped root: prefix not found"));
        // For root "/s" and path "/s/a/b" this is "a/b", the form with forward slashes that
        // validate_relative_path is given.
        const std::string rel = path.lexically_relative(root).generic_string();
        if (auto ok = validate_relative_path(rel); !ok)
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", rel, ok.error())));
        const auto st = folder->entry(name);
        if (!st) return fail(LauncherError::io_errno(st.error()));
        // Only folders are descended into; an entry of another kind is checked by its path alone.
        if (st->kind == platform::FileKind::Directory) QH_TRY(validate_extracted_tree(root, path));
    }
    return {};
}

// Returns the joined path for use by the caller. The error names the relative path, not the place
// on disk.
Result<fs::path> require_client_exe(const fs::path& root, std::string_view relative) {
    const fs::path joined = join_relative(root, relative);
    if (!platform::file_stat(joined, true)) return fail(LauncherError::missing_client_exe(std::string(relative)));
    return joined;
}

}  // namespace qh
