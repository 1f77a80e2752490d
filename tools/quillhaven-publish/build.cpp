/*
 * Checks a build folder or an archive before it is published and refuses what the launcher would
 * not install. read_build walks a folder into a sorted BuildTree, which require_file then searches
 * for an executable. check_archive picks the format from the file's first bytes and has check_zip
 * or check_7z feed the entries to one EntryPlan, whose finish looks for clashes and the
 * executables once all names are in. Both routes put names through check_path and report a problem
 * by throwing Refusal. Progress stands apart from these and prints a running count on a terminal.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "archive/zip_reader.hpp"
#include "base/utf8.hpp"
#include "data/paths.hpp"
#include "install/package_manifest.hpp"
#include "platform/fd.hpp"
#include "platform/utf8_locale.hpp"
#include "publish.hpp"

namespace publish {
namespace {

// The longest name one component may have on the file systems the launcher installs to.
constexpr std::size_t kMaxComponentBytes = 255;

std::string shown(const fs::path& root, const std::string& rel) {
    return qh::lossy_path_text(root / rel);
}

// The launcher's own rule for a path it will create, and what it cannot create at all.
void check_path(const std::string& where, const std::string& rel, bool folder) {
    // Encoding is tested first, so the rules after it work on valid text. The length limit counts
    // bytes, not characters: a name of 100 characters at three bytes each has 300 and is refused.
    if (!qh::valid_utf8(rel)) throw Refusal(where + ": the name is not UTF-8");
    for (const auto& component : qh::relative_path_components(rel))
        if (component.size() > kMaxComponentBytes)
            throw Refusal(fmt::format("{}: a name of {} bytes is past the limit of {}", where, component.size(),
                                      kMaxComponentBytes));
    auto ok = folder ? qh::validate_relative_path(rel) : qh::check_package_path(rel);
    if (!ok) throw Refusal(where + ": " + ok.error());
}

}  // namespace

BuildTree read_build(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) throw Refusal(qh::lossy_path_text(root) + ": no such folder");
    if (!S_ISDIR(st.st_mode)) throw Refusal(qh::lossy_path_text(root) + ": not a folder");
    BuildTree tree;
    tree.root = root;
    std::error_code ec;
    // Without the option to follow directory links, the walk stays inside the tree; a link turns
    // up as an entry and is refused below.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) throw Refusal(qh::lossy_path_text(root) + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw Refusal(qh::lossy_path_text(root) + ": " + ec.message());
        const fs::path rel_path = it->path().lexically_relative(root);
        // The generic form separates folders with a forward slash, the form in which files and
        // folders are kept in the tree.
        const std::string rel = rel_path.generic_string();
        const std::string where = shown(root, rel);
        if (rel.find('\\') != std::string::npos)
            throw Refusal(where + ": the name holds a backslash, which the launcher reads as a folder separator");
        // symlink_status describes the link itself. Plain status would describe its target, and
        // the link test below could not succeed.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) throw Refusal(where + ": " + ec.message());
        if (fs::is_symlink(status))
            throw Refusal(where + ": is a link; the launcher installs only regular files and folders");
        if (fs::is_directory(status)) {
            check_path(where, rel, true);
            // Each folder is recorded in its own right, so one that holds no files is still part
            // of the tree.
            tree.folders.push_back(rel);
            continue;
        }
        if (!fs::is_regular_file(status))
            throw Refusal(where + ": is a special file; the launcher installs only regular files and folders");
        check_path(where, rel, false);
        const std::uint64_t size = it->file_size(ec);
        if (ec) throw Refusal(where + ": " + ec.message());
        tree.files.push_back({rel, size});
        tree.total_bytes += size;
    }
    if (tree.files.empty()) throw Refusal(qh::lossy_path_text(root) + ": the build holds no files");
    // require_file does a binary search over this list with the same comparison, so the order must
    // not change without changing the search too.
    std::sort(tree.files.begin(), tree.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::sort(tree.folders.begin(), tree.folders.end());
    return tree;
}

void require_file(const BuildTree& build, const std::string& what, const std::string& exe) {
    if (auto ok = qh::validate_file_path(exe); !ok) throw Refusal(fmt::format("{} {}: {}", what, exe, ok.error()));
    const std::string plain = qh::plain_relative_form(exe);
    // Only the paths are compared, so the 0 given as the probe's size has no effect on the search.
    const bool found = std::binary_search(build.files.begin(), build.files.end(), BuildFile{plain, 0},
                                          [](const auto& a, const auto& b) { return a.path < b.path; });
    if (!found) throw Refusal(fmt::format("{} {}: no such file in {}", what, exe, qh::lossy_path_text(build.root)));
}

namespace {

// The entries of an archive as the launcher would make them: each file path once, never a
// file where another entry needs a folder, and the executables among the files.
class EntryPlan {
public:
    explicit EntryPlan(std::string archive) : archive_(std::move(archive)) {}
    void add(const std::string& name, bool folder) {
        // The archive's own top ("." as 7-Zip writes it for a folder packed from inside).
        if (folder && qh::plain_relative_form(name).empty() && name.find("..") == std::string::npos) return;
        const std::string where = archive_ + ": entry " + name;
        check_path(where, name, folder);
        // Both sets hold the plain form, so two spellings that reduce to the same path count as
        // one entry.
        const std::string plain = qh::plain_relative_form(name);
        if (folder) {
            // A clash is caught whichever entry comes first: here when the file came before the
            // folder, and at the end of this method when the folder came first. A folder may be
            // listed twice, a file may not.
            if (files_.contains(plain)) throw Refusal(where + ": names a file of the archive as a folder");
            folders_.insert(plain);
            return;
        }
        if (!files_.insert(plain).second) throw Refusal(where + ": the path is in the archive twice");
        if (folders_.contains(plain)) throw Refusal(where + ": names a folder of the archive as a file");
    }
    void finish(const std::string& client_exe, const std::optional<std::string>& server_exe) {
        // A file standing where another file's folder must be.
        for (const auto& f : files_) {
            // For "a/b/c.bin" this looks up "a" and then "a/b" among the files. It waits until the
            // end because an archive may list entries in any order and need not list the parent
            // folders at all, so add alone cannot see this clash.
            for (std::size_t at = f.find('/'); at != std::string::npos; at = f.find('/', at + 1))
                if (files_.contains(f.substr(0, at)))
                    throw Refusal(archive_ + ": entry " + f.substr(0, at) + ": is a file, but " + f + " needs it as a folder");
        }
        require(client_exe, "client_exe");
        if (server_exe) require(*server_exe, "server_exe");
    }

private:
    void require(const std::string& exe, const char* what) {
        if (auto ok = qh::validate_file_path(exe); !ok) throw Refusal(fmt::format("{} {}: {}", what, exe, ok.error()));
        if (!files_.contains(qh::plain_relative_form(exe)))
            throw Refusal(fmt::format("{} {}: no such file in {}", what, exe, archive_));
    }
    std::string archive_;
    std::set<std::string> files_;
    std::set<std::string> folders_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Judges a zip by its directory alone, without unpacking any contents. Each entry's own properties
// are tested before its name goes to the plan.
void check_zip(const fs::path& path, EntryPlan& plan) {
    const std::string where = qh::lossy_path_text(path);
    qh::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) throw Refusal(where + ": cannot open: " + std::strerror(errno));
    auto entries = qh::read_zip_directory(fd.get());
    if (!entries) throw Refusal(where + ": " + entries.error().display());
    for (const auto& e : *entries) {
        std::string name;
        if (!qh::decode_zip_name(e, name)) throw Refusal(where + ": an entry's name is marked UTF-8 but is not");
        const std::string entry = where + ": entry " + name;
        // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not
        // taken for negative numbers and so for control characters.
        for (const unsigned char c : e.raw_name)
            if (c < 0x20 || c == 0x7f)
                throw Refusal(fmt::format("{}: contains the control character U+{:04X}", entry, c));
        if (e.unix_link()) throw Refusal(entry + ": is a link; the launcher installs only regular files and folders");
        if (e.unix_special())
            throw Refusal(entry + ": is a special file; the launcher installs only regular files and folders");
        if (e.encrypted()) throw Refusal(entry + ": is encrypted, which the launcher does not read");
        // In the zip format, method 0 is stored and 8 is deflate.
        if (e.method != 0 && e.method != 8)
            throw Refusal(fmt::format("{}: compression method {} is one the launcher does not read", entry, e.method));
        // A zip marks a folder by the separator that ends its name. It is taken off before the
        // name is planned, so "data/" is added as the folder "data".
        const bool folder = !name.empty() && is_separator(name.back());
        plan.add(folder ? name.substr(0, name.size() - 1) : name, folder);
    }
}

// Reads the headers through libarchive and adds each entry to the plan. Unlike in a zip, the entry
// type decides what is a folder; separators at the end of the name are only stripped.
void check_7z(const fs::path& path, EntryPlan& plan) {
    const std::string where = qh::lossy_path_text(path);
    // libarchive converts the stored UTF-16 names through the locale, as the launcher has it.
    const qh::ScopedUtf8Ctype utf8;
    archive* a = archive_read_new();
    archive_read_support_format_7zip(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
        const std::string why = archive_error_string(a) ? archive_error_string(a) : "cannot read";
        archive_read_free(a);
        throw Refusal(where + ": " + why);
    }
    try {
        archive_entry* e = nullptr;
        for (;;) {
            const int rc = archive_read_next_header(a, &e);
            if (rc == ARCHIVE_EOF) break;
            // libarchive's codes fall as they get worse, so anything below ARCHIVE_WARN is a
            // failure. A warning is tolerated as long as the name can still be had as UTF-8.
            if (rc < ARCHIVE_WARN || (rc == ARCHIVE_WARN && !archive_entry_pathname_utf8(e)))
                throw Refusal(where + ": " + (archive_error_string(a) ? archive_error_string(a) : "damaged"));
            const char* utf8 = archive_entry_pathname_utf8(e);
            const char* raw = archive_entry_pathname(e);
            std::string name = utf8 ? utf8 : raw ? raw : "";
            const std::string entry = where + ": entry " + name;
            for (const unsigned char c : name)
                if (c < 0x20 || c == 0x7f)
                    throw Refusal(fmt::format("{}: contains the control character U+{:04X}", entry, c));
            const auto type = archive_entry_filetype(e);
            if (type == AE_IFLNK) throw Refusal(entry + ": is a link; the launcher installs only regular files and folders");
            if (type != AE_IFREG && type != AE_IFDIR)
                throw Refusal(entry + ": is a special file; the launcher installs only regular files and folders");
            while (!name.empty() && is_separator(name.back())) name.pop_back();
            plan.add(name, type == AE_IFDIR);
        }
    } catch (...) {
        // The reader is a plain C handle that nothing else releases, so each Refusal thrown in the
        // loop has to pass through here before it goes on to the caller.
        archive_read_free(a);
        throw;
    }
    archive_read_free(a);
}

}  // namespace

// Answers the format found in the contents; the file's extension plays no part. The executables
// are looked up only after all entries have been planned.
ArchiveFormat check_archive(const fs::path& archive, const std::string& client_exe,
                            const std::optional<std::string>& server_exe) {
    const std::string where = qh::lossy_path_text(archive);
    struct stat st {};
    if (::lstat(archive.c_str(), &st) != 0) throw Refusal(where + ": no such file");
    if (!S_ISREG(st.st_mode)) throw Refusal(where + ": not a regular file");
    unsigned char magic[6] = {};
    {
        qh::platform::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // A file shorter than six bytes gives a short read and is refused here, so the comparisons
        // below have a full buffer.
        if (!fd.ok() || ::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic))
            throw Refusal(where + ": neither a zip nor a 7z archive");
    }
    static constexpr unsigned char k7z[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    EntryPlan plan(where);
    ArchiveFormat format;
    if (std::equal(magic, magic + 6, k7z)) {
        format = ArchiveFormat::sevenz;
        check_7z(archive, plan);
    } else if (magic[0] == 'P' && magic[1] == 'K') {
        format = ArchiveFormat::zip;
        check_zip(archive, plan);
    } else {
        throw Refusal(where + ": neither a zip nor a 7z archive");
    }
    plan.finish(client_exe, server_exe);
    return format;
}

Progress::Progress(std::string what, std::uint64_t total)
    : what_(std::move(what)), total_(total), tty_(::isatty(STDERR_FILENO) == 1) {}

// Adds to the running count, but prints only on a terminal. Updates less than 200 ms apart are
// dropped, except once the total is reached, so the last line shows the full count.
void Progress::add(std::uint64_t done) {
    done_ += done;
    if (!tty_) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    if (now - shown_ms_ < 200 && done_ < total_) return;
    shown_ms_ = now;
    // A total of 0 would divide by zero and is shown as 100%. Otherwise 512 MiB of 2048 gives 25%;
    // the shift by 20 turns bytes into whole MiB.
    const unsigned percent = total_ ? static_cast<unsigned>(done_ * 100 / total_) : 100;
    std::fprintf(stderr, "\r%s: %llu of %llu MiB (%u%%)  ", what_.c_str(),
                 static_cast<unsigned long long>(done_ >> 20), static_cast<unsigned long long>(total_ >> 20), percent);
    std::fflush(stderr);
}

// The progress line ends without a newline, so one is added here, but only if a line was printed;
// a time of 0 stands for none.
void Progress::finish() {
    if (tty_ && shown_ms_ != 0) std::fputc('\n', stderr);
}

}  // namespace publish
