/*
 * Identifies an archive by its leading bytes, unpacks it below a destination folder through
 * libarchive, and then requires the client executable to be there. Both formats follow the same
 * path: read a header, check the entry's name and encryption, split the name into components, and
 * let the tree writer open the target relative to folder descriptors before data is copied. The 7z
 * path also walks the finished tree once more. The first error ends the extraction, and what was
 * written until then stays in the destination for the caller to deal with.
 */
#include "install/extractor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "log/log.hpp"
#include "paths/paths.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("install::extractor");
constexpr std::size_t kArchiveReadBlock = 1 << 20;

// Sole owner of a descriptor, with -1 meaning none. Declaring the move operations removes copying,
// so two objects cannot close the same number.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Creates folders and regular files below one destination folder, component by component,
// through descriptors opened with O_NOFOLLOW: a link planted in the tree can never redirect
// a write outside it.
class TreeWriter {
public:
    // O_NOFOLLOW refuses a destination whose last component is a link. Links in its parent
    // components are still followed, since the flag covers the last component only.
    static Result<TreeWriter> open(const fs::path& dest) {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return fail(LauncherError::io(ec));
        Fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) return fail(LauncherError::io_errno(errno));
        return TreeWriter(std::move(fd));
    }

    // The folder made of `components` (created as needed), open.
    Result<Fd> folder(const std::vector<std::string>& components, std::size_t count) const {
        // Works on a duplicate, so the root descriptor stays open for later entries when current
        // is replaced. With a count of 0 the result is the root itself.
        Fd current(::dup(root_.get()));
        if (!current.ok()) return fail(LauncherError::io_errno(errno));
        ::fcntl(current.get(), F_SETFD, FD_CLOEXEC);
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = components[i].c_str();
            // EEXIST is accepted because entries share parent folders. It does not prove that a
            // folder is there: the openat below fails if the name belongs to a file or a link.
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return fail(LauncherError::io_errno(errno));
            Fd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok()) return fail(LauncherError::io_errno(errno));
            // The move closes the level above, so a deep path does not pile up open descriptors.
            current = std::move(next);
        }
        return current;
    }

    // A regular file, created or truncated. Owner-execute is set because the client must be
    // runnable here; no recorded mode is applied.
    Result<Fd> file(const std::vector<std::string>& components) const {
        // Needs at least one component: with none, size() - 1 would wrap around and back() would
        // be undefined. Both extractors reject an empty list first.
        auto parent = folder(components, components.size() - 1);
        if (!parent) return fail(std::move(parent).error());
        // O_NONBLOCK keeps the open from hanging on a pipe that already has this name. O_TRUNC
        // means that a second entry of the same name replaces the first one's content. The mode
        // applies only when the file is created, and the umask still reduces it.
        Fd fd(::openat(parent->get(), components.back().c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0744));
        if (!fd.ok()) return fail(LauncherError::io_errno(errno));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return fail(LauncherError::io_errno(errno));
        // Opening can succeed on something other than a regular file, such as a device, so the
        // type is checked on the descriptor itself before any data goes into it.
        if (!S_ISREG(st.st_mode)) return fail(LauncherError::io_errno(EEXIST));
        return fd;
    }

private:
    explicit TreeWriter(Fd root) : root_(std::move(root)) {}
    Fd root_;
};

// pwrite may take fewer bytes than asked, so the loop advances data and offset by what was taken:
// 10 bytes at offset 100 with 4 written leaves 6 for offset 104. An interrupted call is repeated
// unchanged.
Status write_all(int fd, const char* data, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(LauncherError::io_errno(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

// Tells which side failed, because after a read failure the archive still holds the text to
// report, while a write failure carries its own error.
enum class DataError { Read, Write };

// Copies the current entry's data blocks into `fd`. A warning from the reader (a CRC
// mismatch among them) counts as a failure.
std::optional<std::pair<DataError, LauncherError>> copy_entry_data(archive* a, int fd) {
    for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return std::nullopt;
        if (r != ARCHIVE_OK) return std::pair{DataError::Read, LauncherError::io_message(archive_text(a))};
        if (auto w = write_all(fd, static_cast<const char*>(buf), size, offset); !w)
            return std::pair{DataError::Write, std::move(w).error()};
    }
}

// Prefers the UTF-8 form and falls back to the name as libarchive holds it when that conversion
// gives nothing. With neither, the name is empty.
std::string entry_name(archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return u;
    if (const char* p = archive_entry_pathname(e)) return p;
    return {};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A name with a root or drive part, or one that climbs above the top, is skipped.
bool zip_name_escapes(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (!name.empty() && is_separator(name[0])) return true;
    // Catches "C:\x" and also "C:x". The cast matters because isalpha is undefined for negative
    // char values.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
    // Depth counts the folders entered so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes
    // 1, 0, -1 and is refused at the second "..". Empty parts and "." leave it unchanged.
    long depth = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && is_separator(name[i])) ++i;
        std::size_t end = i;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view c = name.substr(i, end - i);
        if (c == "..") {
            if (--depth < 0) return true;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
        i = end;
    }
    return false;
}

// libarchive names the entry's compression in the format name, e.g. "ZIP 2.0 (deflation)".
bool zip_method_supported(archive* a) {
    const char* f = archive_format_name(a);
    if (!f) return false;
    const std::string_view name(f);
    return name.ends_with("(uncompressed)") || name.ends_with("(deflation)");
}

// The descriptor goes into the caller's fd because libarchive does not close one opened through
// archive_read_open_fd. The caller must declare fd before the reader, so that the reader is freed
// first. Only the format is set up here; opening the archive is left to the caller.
Result<ArchivePtr> open_reader(const fs::path& path, bool zip, Fd& fd) {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return fail(LauncherError::io_errno(errno));
    ArchivePtr a(archive_read_new());
    if (!a) program_fault("archive_read_new failed");
    if (zip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_format_7zip(a.get());
    }
    return a;
}

// "7z extract: {}" with libarchive's text, naming an unsupported method or encryption plainly.
LauncherError sevenz_error(archive* a) {
    const std::string text = archive_text(a);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Encryption is tested first, because a text saying that encryption is not supported would
    // also match the compression list below. Matching uses the lowered copy, while the message
    // keeps the original text.
    if (lower.find("encrypt") != std::string::npos || lower.find("password") != std::string::npos)
        return LauncherError::other(fmt::format("7z extract: unsupported encryption (no password is given): {}", text));
    if (lower.find("codec") != std::string::npos || lower.find("unsupported") != std::string::npos ||
        lower.find("unknown") != std::string::npos || lower.find("not supported") != std::string::npos ||
        lower.find("filter") != std::string::npos)
        return LauncherError::other(fmt::format("7z extract: unsupported compression method or filter: {}", text));
    return LauncherError::other(fmt::format("7z extract: {}", text));
}

}  // namespace

Status extract_zip(const fs::path& archive_path, const fs::path& dest) {
    auto writer = TreeWriter::open(dest);
    if (!writer) return fail(std::move(writer).error());
    Fd fd;
    auto reader = open_reader(archive_path, true, fd);
    if (!reader) return fail(std::move(reader).error());
    archive* a = reader->get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK)
        return fail(LauncherError::zip(archive_text(a)));

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        // A header warning is let through; only results worse than ARCHIVE_WARN end the
        // extraction. Entry data is held to a stricter rule in copy_entry_data.
        if (r < ARCHIVE_WARN) return fail(LauncherError::zip(archive_text(a)));
        const std::string name = entry_name(entry);
        if (archive_entry_is_encrypted(entry))
            return fail(LauncherError::zip(fmt::format("entry '{}' is encrypted, which is not supported", name)));
        if (!zip_method_supported(a))
            return fail(LauncherError::zip(fmt::format("entry '{}': unsupported compression method ({})", name,
                                                       archive_format_name(a))));
        // Must come before validate_relative_path: a name that climbs out is skipped with a
        // warning, while a name that passes here and fails there ends the whole extraction.
        if (zip_name_escapes(name)) {
            QH_WARN(kTarget, fmt::format("skipping zip entry with unsafe name: {}", name));
            // The entry's data need not be read first, as libarchive skips what is left of it when
            // asked for the next header.
            continue;
        }
        if (auto ok = validate_relative_path(name); !ok)
            return fail(LauncherError::other(fmt::format("unsafe zip entry path '{}': {}", name, ok.error())));
        const auto components = relative_path_components(name);
        // A folder is recognised by the trailing separator in its name, not by the recorded file
        // type.
        const bool folder = !name.empty() && is_separator(name.back());
        if (folder) {
            auto dir = writer->folder(components, components.size());
            if (!dir) return fail(std::move(dir).error());
            continue;
        }
        if (components.empty())
            return fail(LauncherError::other(fmt::format("unsafe zip entry path '{}': names no file", name)));
        auto out = writer->file(components);
        if (!out) return fail(std::move(out).error());
        // A link mark is not applied: the entry becomes a regular file holding its stored text.
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            // With no target recorded the file stays empty.
            const char* target = archive_entry_symlink(entry);
            if (target) QH_TRY(write_all(out->get(), target, std::strlen(target), 0));
            if (archive_read_data_skip(a) < ARCHIVE_WARN) return fail(LauncherError::io_message(archive_text(a)));
            continue;
        }
        if (auto err = copy_entry_data(a, out->get())) return fail(std::move(err->second));
    }
    return {};
}

Status extract_7z(const fs::path& archive_path, const fs::path& dest) {
    auto writer = TreeWriter::open(dest);
    if (!writer) return fail(std::move(writer).error());
    Fd fd;
    auto reader = open_reader(archive_path, false, fd);
    if (!reader) return fail(std::move(reader).error());
    archive* a = reader->get();
    if (archive_read_open_fd(a, fd.get(), kArchiveReadBlock) != ARCHIVE_OK) return fail(sevenz_error(a));

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(sevenz_error(a));
        const std::string name = entry_name(entry);
        // Unlike in the zip path, no name is skipped for being unsafe: the first one that breaks
        // the rule fails the archive.
        if (auto ok = validate_relative_path(name); !ok)
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", name, ok.error())));
        if (archive_entry_is_encrypted(entry))
            return fail(LauncherError::other(
                fmt::format("7z extract: unsupported encryption (no password is given): entry '{}'", name)));
        const auto components = relative_path_components(name);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            auto dir = writer->folder(components, components.size());
            if (!dir) return fail(LauncherError::other(fmt::format("7z extract: {}", std::move(dir).error().display())));
            continue;
        }
        if (type != AE_IFREG) {
            // Links, devices and pipes are never created.
            QH_WARN(kTarget, fmt::format("skipping 7z entry that is neither a file nor a folder: {}", name));
            continue;
        }
        if (components.empty())
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': names no file", name)));
        auto out = writer->file(components);
        if (!out) return fail(LauncherError::other(fmt::format("7z extract: {}", std::move(out).error().display())));
        if (auto err = copy_entry_data(a, out->get())) {
            // The reader still holds the text of its failed call, so sevenz_error can classify it.
            // A write failure says nothing about the archive and is reported with its own text.
            if (err->first == DataError::Read) return fail(sevenz_error(a));
            return fail(LauncherError::other(fmt::format("7z extract: {}", err->second.display())));
        }
    }
    // Checks the names as they now stand on disk, in addition to the per-entry check of the names
    // in the archive.
    return validate_extracted_tree(dest, dest);
}

Status extract_archive(const fs::path& archive_path, const fs::path& dest, std::string_view client_exe) {
    unsigned char head[6] = {};
    ssize_t got = 0;
    {
        Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.ok()) return fail(LauncherError::io_errno(errno));
        // Only an interrupted read is repeated. An empty file gives 0 and is reported below as too
        // small.
        do {
            got = ::read(fd.get(), head, sizeof head);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(LauncherError::io_errno(errno));
    }
    if (got < 6)
        return fail(LauncherError::other(fmt::format("archive too small to identify format ({} bytes)", got)));
    static constexpr unsigned char k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    if (std::memcmp(head, k7z, 6) == 0) {
        // Two bytes are enough to choose zip, while 7z must match all six.
        QH_TRY(extract_7z(archive_path, dest));
    } else if (head[0] == 0x50 && head[1] == 0x4B) {
        QH_TRY(extract_zip(archive_path, dest));
    } else {
        return fail(LauncherError::other(fmt::format(
            "unknown archive format (header: [{:02X}, {:02X}, {:02X}, {:02X}, {:02X}, {:02X}]) — expected zip (50 4B …) "
            "or 7z (37 7A BC AF 27 1C)",
            head[0], head[1], head[2], head[3], head[4], head[5])));
    }
    // Checked last, so an archive that unpacks without error but lacks the client still fails.
    auto exe = require_client_exe(dest, client_exe);
    if (!exe) return fail(std::move(exe).error());
    return {};
}

Status validate_extracted_tree(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(LauncherError::io(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(LauncherError::io(ec));
        const fs::path& path = it->path();
        // Compares whole components, not characters: for root /a/b the path /a/b/c uses up the
        // root and passes, while /a/bc differs at the second name and is refused.
        auto [mismatch, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        if (mismatch != root.end()) return fail(LauncherError::other("extract path escaped root: prefix not found"));
        const std::string rel = path.lexically_relative(root).generic_string();
        if (auto ok = validate_relative_path(rel); !ok)
            return fail(LauncherError::other(fmt::format("unsafe extracted path '{}': {}", rel, ok.error())));
        // Looks at the entry itself, so a link to a folder is not entered and the recursion cannot
        // leave the tree or loop through links.
        const auto st = it->symlink_status(ec);
        if (ec) return fail(LauncherError::io(ec));
        if (fs::is_directory(st)) QH_TRY(validate_extracted_tree(root, path));
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it runs. Without this test a partly read folder would pass.
    if (ec) return fail(LauncherError::io(ec));
    return {};
}

Result<fs::path> require_client_exe(const fs::path& root, std::string_view relative) {
    const fs::path joined = join_relative(root, relative);
    struct stat st{};
    // stat follows links, so a link whose target is gone counts as missing. Every other stat
    // failure is reported the same way.
    if (::stat(joined.c_str(), &st) != 0) return fail(LauncherError::missing_client_exe(std::string(relative)));
    return joined;
}

}  // namespace qh
