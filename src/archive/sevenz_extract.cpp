// 7z extraction: libarchive's reader going through the entries in order, and the choice
// between that, readers side by side and stretches decoded side by side.
#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "archive/sevenz_parts.hpp"
#include "data/paths.hpp"
#include "platform/utf8_locale.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace extract_detail {

namespace {

using platform::Fd;

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

enum class DataError { Read, Write };

// Copies the current 7z entry's data blocks into `out`. A warning from the reader counts as
// a failure.
std::optional<std::pair<DataError, LauncherError>> copy_entry_data(archive* a, EntryFile& file, std::size_t index) {
    FileWriter& out = file.out();
    for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) {
            if (auto done = file.finish(index); !done) return std::pair{DataError::Write, std::move(done).error()};
            return std::nullopt;
        }
        if (r != ARCHIVE_OK) return std::pair{DataError::Read, LauncherError::io_message(archive_text(a))};
        if (offset < 0) return std::pair{DataError::Read, LauncherError::io_message("negative data offset")};
        if (auto w = out.write_at(static_cast<std::uint64_t>(offset), {static_cast<const char*>(buf), size}); !w)
            return std::pair{DataError::Write, std::move(w).error()};
    }
}

class FdSource final : public SevenZipSource {
public:
    explicit FdSource(int fd) : fd_(fd) {
        if (const auto st = platform::fd_status(fd)) size_ = st->size;
    }
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* out, std::size_t length) const override {
        return platform::read_exact_at(fd_, out, length, offset);
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace

Result<ArchivePtr> open_7z_reader(const fs::path& path, Fd& fd) {
    auto opened = platform::open_for_read(path);
    if (!opened) return fail(LauncherError::io_errno(opened.error()));
    fd = std::move(*opened);
    ArchivePtr a(archive_read_new());
    if (!a) program_fault("archive_read_new failed");
    archive_read_support_format_7zip(a.get());
    return a;
}

LauncherError sevenz_error(archive* a) {
    const char* raw = archive_error_string(a);
    if (!raw || !*raw)
        return LauncherError::other("7z extract: damaged archive (truncated or unreadable)").because(ErrorCause::DamagedArchive);
    const std::string text = raw;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    if (has("encrypt") || has("crypto") || has("password"))
        return LauncherError::other(fmt::format("7z extract: unsupported encryption (no password is given): {}", text))
            .because(ErrorCause::UnsupportedArchive);
    if (has("unknown codec") || has("unexpected codec") || has("compression not supported") || has("many filters") ||
        has("invalid or unsupported options"))
        return LauncherError::other(fmt::format("7z extract: unsupported compression method or filter: {}", text))
            .because(ErrorCause::UnsupportedArchive);
    return LauncherError::other(fmt::format("7z extract: {}", text)).because(ErrorCause::DamagedArchive);
}

LauncherError sevenz_write_error(const LauncherError& e) {
    return LauncherError::other(fmt::format("7z extract: {}", e.kind() == ErrorKind::Io ? e.text() : e.display()))
        .because(e.cause());
}

std::string entry_name(archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return u;
    if (const char* p = archive_entry_pathname(e)) return p;
    return {};
}

Result<SevenZipEntry> check_7z_entry(archive* a, archive_entry* entry, int header_status) {
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    // A warning can mean the name did not convert; such an entry is not a good one.
    if (header_status == ARCHIVE_WARN && !utf8_name)
        return fail(LauncherError::other(fmt::format("7z extract: entry name cannot be read: {}", archive_text(a)))
                        .because(ErrorCause::DamagedArchive));
    SevenZipEntry out;
    out.name = entry_name(entry);
    const std::string& name = out.name;
    if (has_control_character(name))
        return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': contains a control character", name)));
    if (auto ok = validate_relative_path(name); !ok)
        return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", name, ok.error())));
    if (archive_entry_is_encrypted(entry))
        return fail(LauncherError::other(fmt::format("7z extract: unsupported encryption (no password is given): entry '{}'", name))
                        .because(ErrorCause::UnsupportedArchive));
    out.components = relative_path_components(name);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        out.kind = SevenZipEntry::Folder;
    } else if (type != AE_IFREG) {
        // Links, devices and pipes are never created.
        QH_WARN(kTarget, fmt::format("skipping 7z entry that is neither a file nor a folder: {}", name));
    } else {
        if (out.components.empty())
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': names no file", name)));
        out.kind = SevenZipEntry::File;
        out.size_known = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        out.size = out.size_known ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    }
    return out;
}

Status make_7z_folder(const WriteFolder& writer, const SevenZipEntry& e) {
    auto dir = writer.folder(e.components);
    if (!dir) return fail(sevenz_write_error(dir.error()));
    return {};
}

Status write_7z_file(archive* a, const WriteFolder& writer, const SevenZipEntry& e, std::size_t index, SpaceGuard& space,
                     ExtractLog* log) {
    auto out = EntryFile::create(writer, e.components, e.name, &space, e.size_known ? std::optional(e.size) : std::nullopt,
                                 log);
    if (!out) return fail(sevenz_write_error(out.error()));
    if (auto err = copy_entry_data(a, *out, index)) {
        if (err->first == DataError::Read) return fail(sevenz_error(a));
        return fail(sevenz_write_error(err->second));
    }
    return {};
}

Status extract_7z_in_order(const fs::path& archive_path, const WriteFolder& writer, SpaceGuard& space,
                           ExtractLog* log) {
    Fd fd;
    QH_TRY_ASSIGN(auto reader, open_7z_reader(archive_path, fd));
    archive* a = reader.get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return fail(sevenz_error(a));
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail(sevenz_error(a));
        QH_TRY_ASSIGN(auto e, check_7z_entry(a, entry, r));
        if (e.kind == SevenZipEntry::Folder) QH_TRY(make_7z_folder(writer, e));
        if (e.kind == SevenZipEntry::File) QH_TRY(write_7z_file(a, writer, e, index, space, log));
    }
}

}  // namespace extract_detail

using namespace extract_detail;

Status extract_7z(const fs::path& archive_path, const fs::path& dest, const ExtractOptions& options) {
    QH_TRY_ASSIGN(auto writer, WriteFolder::open(dest));
    // 7z stores names as UTF-16; libarchive converts them through the thread's locale.
    ScopedUtf8Ctype utf8;
    if (!utf8.active()) return fail(LauncherError::other("7z extract: no UTF-8 locale to convert entry names with"));
    SpaceGuard space(dest, options.disk_space, "extract");
    std::optional<SevenZipLayout> layout;
    std::optional<SplitPlan> split;
    {
        auto fd = platform::open_for_read(archive_path);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        const FdSource source(fd->get());
        auto read = read_7z_layout(source);
        if (!read) return fail(LauncherError::other(fmt::format("7z extract: {}", read.error().text)).because(read.error().cause));
        layout = std::move(*read);
        if (layout) split = plan_7z_split(source, *layout, options);
    }
    ExtractLog written(options);
    ExtractLog* log = &written;
    const auto unpack = [&]() -> Status {
        if (split)
            return extract_7z_side_by_side(archive_path, writer, space, log, *layout, std::move(split->units),
                                           split->workers, options);
        const unsigned workers = layout ? sevenz_worker_count(options, *layout) : 1;
        std::vector<SevenZipUnit> units = workers > 1 ? plan_7z_units(*layout, workers) : std::vector<SevenZipUnit>{};
        if (units.size() < 2) return extract_7z_in_order(archive_path, writer, space, log);
        return extract_7z_side_by_side(archive_path, writer, space, log, *layout, units, workers, options);
    };
    QH_TRY(unpack());
    QH_TRY(validate_extracted_tree(dest, dest));
    written.finish();
    return {};
}

std::optional<std::uint64_t> extract_detail::sevenz_extracted_bytes(const fs::path& archive_path) {
    auto fd = platform::open_for_read(archive_path);
    if (!fd) return std::nullopt;
    auto layout = read_7z_layout(FdSource(fd->get()));
    if (!layout || !*layout) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& f : (*layout)->files)
        if (f.has_stream) total += f.size;
    return total;
}

}  // namespace qh
