/*
 * Composes the paths under the data root, checks and splits relative paths, and writes files
 * whole. Paths are built by appending components as text, with version names first reduced to one
 * harmless component by sanitize_component. A relative path should pass validate_relative_path
 * before join_relative, which does no checking of its own; both use the same splitter, so they
 * agree on what a component is. Writing goes through a synced temporary file that write_atomic
 * then renames over the target.
 */
#include "data/paths.hpp"

#include <cctype>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace qh {
namespace {

// Appends `text` as one more component. Unlike operator/, a text that starts with a
// separator does not replace the path it is appended to.
fs::path append_component(fs::path base, std::string_view text) {
    // Empty text adds nothing, not even a trailing separator.
    if (text.empty()) return base;
    std::string s = std::move(base).string();
    // Appending "/x" to "/data" gives "/data//x", which is still below "/data", where operator/
    // would give "/x".
    if (!s.empty() && s.back() != '/') s.push_back('/');
    s.append(text);
    return fs::path(std::move(s));
}

fs::path under(const fs::path& root, std::initializer_list<std::string_view> parts) {
    fs::path p = root;
    for (auto part : parts) p = append_component(std::move(p), part);
    return p;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Each component of a relative path in place, separators of either kind, empty and "."
// components left out; stops when `visit` gives false.
template <class Visit>
void each_component(std::string_view path, const Visit& visit) {
    // "a//./b\c" visits "a", "b" and "c". The views point into `path`, so a visitor that keeps a
    // component must copy it.
    for (std::size_t i = 0; i < path.size();) {
        while (i < path.size() && is_sep(path[i])) ++i;
        std::size_t end = i;
        while (end < path.size() && !is_sep(path[end])) ++end;
        const std::string_view component = path.substr(i, end - i);
        i = end;
        if (!component.empty() && component != "." && !visit(component)) return;
    }
}

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Gives the byte length of the character at `i`, with 0 for a byte that starts no valid sequence;
// the decoded value is dropped.
std::size_t utf8_scalar_length(std::string_view s, std::size_t i) {
    char32_t cp;
    return decode_utf8(s, i, cp);
}

bool is_reserved_device_name(std::string_view component) {
    static constexpr std::array<std::string_view, 22> kReserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
    };
    // Only the part before the first dot counts, compared in upper case: "nul.tar.gz" has the stem
    // "NUL" and is reserved, while "console.txt" is not. Without a dot, find gives npos and the
    // whole component is the stem.
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (auto name : kReserved) {
        if (stem == name) return true;
    }
    return false;
}


}  // namespace

fs::path settings_path(const fs::path& root) { return under(root, {"config", "settings.json"}); }
fs::path cached_manifest_path(const fs::path& root) { return under(root, {"cache", "manifest.json"}); }
fs::path manifest_etag_path(const fs::path& root) { return under(root, {"cache", "manifest.etag"}); }
fs::path downloads_dir(const fs::path& root) { return under(root, {"downloads"}); }
fs::path staging_dir(const fs::path& root) { return under(root, {"staging"}); }
fs::path versions_dir(const fs::path& root) { return under(root, {"versions"}); }
fs::path store_dir(const fs::path& root) { return under(root, {"store"}); }
fs::path logs_dir(const fs::path& root) { return under(root, {"logs"}); }

fs::path version_dir(const fs::path& root, std::string_view version) {
    // Sanitizing keeps the version to one component: "../x" becomes ".._x", a folder name inside
    // versions/ and not a step out of it.
    return under(root, {"versions", sanitize_component(version)});
}

fs::path install_record_path(const fs::path& root, std::string_view version) {
    return append_component(version_dir(root, version), ".install.json");
}

bool names_install_record(std::string_view relative_path) {
    const auto components = relative_path_components(relative_path);
    // The record lies directly in the version folder, so "./.INSTALL.json" matches while
    // "bin/.install.json" does not.
    if (components.size() != 1) return false;
    std::string name = components.front();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The double dot is the one write_synced_temp puts before the target's own name, giving
    // "..install.json.", a random part and ".tmp". The two spellings must change together.
    return name == ".install.json" || name.starts_with("..install.json.");
}

fs::path staging_path(const fs::path& root, std::string_view name) { return under(root, {"staging", name}); }

fs::path store_object_path(const fs::path& root, std::string_view sha256) {
    // A text shorter than two characters does not throw here, as substr from 0 takes what there
    // is. An empty one adds no components and yields the store folder itself, so callers need a
    // real digest.
    return under(root, {"store", sha256.substr(0, 2), sha256});
}

fs::path store_part_path(const fs::path& root, std::string_view sha256) {
    // The temporary string behind the last view lives until the whole return expression is done,
    // which is long enough for under() to copy it.
    return under(root, {"store", sha256.substr(0, 2), std::string(sha256) + ".part"});
}

fs::path locks_dir(const fs::path& root) { return under(root, {"runtime", "locks"}); }
fs::path store_lock_path(const fs::path& root) { return append_component(locks_dir(root), "store.lock"); }

fs::path install_lock_path(const fs::path& root, std::string_view version) {
    // Uses the same sanitizing as version_dir, so versions that map to one folder also share one
    // lock: "1.0 a" and "1.0_a" both give "install-1.0_a.lock".
    return append_component(locks_dir(root), "install-" + sanitize_component(version) + ".lock");
}

namespace {

// Upper-case hex digits count as invalid, so a text starting with "AB" takes the hash branch of
// store_lock_stripe.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Any other text than a digest (callers check digests first) still lands on a stripe, by a
// hash that is the same in every process.
unsigned store_lock_stripe(std::string_view sha256) {
    // Two hex digits give 0 to 255, just inside kStoreLockStripes: "a3" is 10 * 16 + 3 = 163.
    if (sha256.size() >= 2 && hex_value(sha256[0]) >= 0 && hex_value(sha256[1]) >= 0)
        return static_cast<unsigned>(hex_value(sha256[0]) * 16 + hex_value(sha256[1]));
    std::uint32_t h = 2166136261u;
    // Unsigned arithmetic wraps on overflow, so the result is well defined and depends on the
    // bytes alone. Every process must reach the same stripe for the same text, or their locks
    // would not exclude each other.
    for (unsigned char c : sha256) h = (h ^ c) * 16777619u;
    return h % kStoreLockStripes;
}

fs::path store_hash_locks_dir(const fs::path& root) { return under(locks_dir(root), {"store-hash"}); }
std::string store_hash_lock_name(std::string_view sha256) {
    // Padded to two digits, so stripe 163 is "a3.lock" and stripe 10 is "0a.lock".
    return fmt::format("{:02x}.lock", store_lock_stripe(sha256));
}
fs::path store_hash_lock_path(const fs::path& root, std::string_view sha256) {
    return append_component(store_hash_locks_dir(root), store_hash_lock_name(sha256));
}

fs::path running_dir(const fs::path& root) { return under(root, {"runtime", "running"}); }
fs::path admin_tokens_dir(const fs::path& root) { return under(root, {"runtime", "admin-tokens"}); }
fs::path wine_prefix_dir(const fs::path& root) { return under(root, {"wine"}); }

fs::path join_owned(fs::path path, std::string text) { return append_component(std::move(path), text); }

bool is_deleting_version_entry(std::string_view name) { return name.starts_with(kDeletingVersionPrefix); }

std::string sanitize_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t n = utf8_scalar_length(text, i);
        // Only single-byte characters from this short list pass. A longer character becomes one
        // underscore however many bytes it has, so "1.0/é" turns into "1.0__".
        if (n == 1 && (is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                       c == '_')) {
            out.push_back(c);
        } else {
            out.push_back('_');
        }
        // A byte that starts no valid sequence counts as one character of its own.
        i += n == 0 ? 1 : n;
    }
    if (out.empty()) return "_";
    // A name made only of dots could mean the folder itself or its parent, so ".." becomes "__".
    // Dots beside other characters stay.
    if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
    return out;
}

std::expected<void, std::string> validate_relative_path(std::string_view path) {
    if (path.empty()) return std::unexpected(std::string("path is empty"));
    // The system would open the name cut at the NUL, not the text checked here.
    if (path.find('\0') != std::string_view::npos) {
        std::string shown;
        for (char c : path) c == '\0' ? shown += "\\0" : shown += c;
        return std::unexpected(fmt::format("contains a NUL character: {}", shown));
    }

    const bool drive = path.size() >= 2 && is_ascii_alpha(path[0]) && path[1] == ':';
    // Catches "C:\x", "C:/x" and "//host". The weaker forms "C:x" and "/x" fall through to the
    // next test, which refuses them with another message.
    if ((drive && path.size() >= 3 && is_sep(path[2])) || (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]))) {
        return std::unexpected(fmt::format("must be relative: {}", path));
    }
    // What is left of the two absolute forms is a root or a drive prefix; either stands as the
    // first component and is refused before any other test.
    if (drive || is_sep(path[0])) {
        return std::unexpected(fmt::format("contains '..' or other special component: {}", path));
    }

    // Starts as success. The visitor stores the first failure and returns false, which ends the
    // walk, so the message is about the leftmost bad component.
    std::expected<void, std::string> out;
    each_component(path, [&](std::string_view component) {
        // Tested before the trailing-dot rule, which would match ".." too and give the less
        // fitting message. Calling back() below is fine because each_component passes no empty
        // component.
        if (component == "..") {
            out = std::unexpected(fmt::format("contains '..' or other special component: {}", path));
        } else if (component.back() == '.' || component.back() == ' ') {
            out = std::unexpected(fmt::format("trailing dot or space in '{}': {}", component, path));
        } else if (is_reserved_device_name(component)) {
            out = std::unexpected(fmt::format("reserved Windows name '{}': {}", component, path));
        }
        return out.has_value();
    });
    return out;
}

std::expected<void, std::string> validate_file_path(std::string_view path) {
    if (auto ok = validate_relative_path(path); !ok) return ok;
    // Looks at the raw text after the last separator, because the component list drops what
    // matters here: "bin/" and "bin/." both split into just "bin".
    std::size_t last = path.size();
    while (last > 0 && !is_sep(path[last - 1])) --last;
    const std::string_view name = path.substr(last);
    if (name.empty() || name == ".") return std::unexpected(fmt::format("names no file: {}", path));
    return {};
}

std::vector<std::string> relative_path_components(std::string_view path) {
    std::vector<std::string> out;
    each_component(path, [&](std::string_view component) {
        out.emplace_back(component);
        return true;
    });
    return out;
}

// Rewrites separators and drops empty and "." parts, so "a\.\b//c" becomes "a/b/c". A ".." is kept
// as it stands, since this is no validation.
std::string plain_relative_form(std::string_view path) {
    std::string out;
    each_component(path, [&](std::string_view component) {
        if (!out.empty()) out += '/';
        out += component;
        return true;
    });
    return out;
}

// Decides without building the plain form. The empty path and "a/" both end in an empty component
// and give false, while "../a" gives true, so this does not replace validate_relative_path.
bool plain_relative_path(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == ".") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

fs::path join_relative(const fs::path& base, std::string_view relative) {
    fs::path p = base;
    // A ".." would be appended like any other component, which is why the path has to be validated
    // beforehand.
    for (const auto& component : relative_path_components(relative)) p = append_component(std::move(p), component);
    return p;
}

LauncherError over_file_cap(const fs::path& target, std::size_t size, std::size_t cap) {
    return LauncherError::io_message(fmt::format("{} not written: {} bytes is over its limit of {} bytes",
                                                 lossy_path_text(target), size, cap));
}

Result<fs::path> write_synced_temp(const fs::path& target, std::string_view content, std::size_t cap, unsigned mode) {
    if (content.size() > cap) return fail(over_file_cap(target, content.size(), cap));
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (const std::error_code ec = platform::make_folders(parent)) return fail(LauncherError::io(ec));
    }

    std::string name = target.filename().string();
    // Falls back to a fixed name when the target has no usable file name; this affects only the
    // temporary file's name.
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) name = "file";
    // The random part keeps two writers of the same target from sharing a temporary file. Being in
    // the target's own folder, the file can be renamed into place without crossing to another file
    // system.
    const std::string temp_name = "." + sanitize_component(name) + "." + platform::random_uuid_v4() + ".tmp";
    const fs::path temp = parent.empty() ? fs::path(temp_name) : append_component(parent, temp_name);

    auto fd = platform::open_for_write(temp, platform::WriteOpen::TruncateNoFollow, mode);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));

    // The content must be on disk before a rename publishes it; otherwise a crash can leave
    // the target renamed but empty. A failed write removes its temporary file.
    int err = platform::write_all(fd->get(), content);
    // Skipped after a failed write, so `err` keeps the first error.
    if (err == 0) err = platform::sync(fd->get());
    // The close runs in the initializer whatever happened before, but its error counts only when
    // the write and sync succeeded.
    if (const int closed = fd->close(); err == 0) err = closed;
    if (err != 0) {
        // The removal's own result is ignored, so the caller gets the error that stopped the
        // write.
        platform::remove_file(temp);
        return fail(LauncherError::io_errno(err));
    }
    // From here the caller owns the file and must rename or remove it, as nothing else here cleans
    // it up.
    return temp;
}

Status write_atomic(const fs::path& target, std::string_view content, std::size_t cap, unsigned mode) {
    QH_TRY_ASSIGN(auto temp, write_synced_temp(target, content, cap, mode));
    // The target is first touched here, so an earlier failure leaves its old content in place. If
    // the rename fails, the temporary file is removed and the rename's error is returned.
    if (const int err = platform::rename_path(temp, target); err != 0) {
        platform::remove_file(temp);
        return fail(LauncherError::io_errno(err));
    }
    return {};
}

std::string lossy_path_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace qh
