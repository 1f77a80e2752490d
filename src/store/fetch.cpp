#include "store/fetch.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "store/store.hpp"
#include "platform/paths.hpp"

namespace qh {
namespace fs = std::filesystem;
namespace {

// Removes the entry `name` of `folder`, a folder with all its content; nothing there is
// success. A file costs one call, as does nothing at all, the usual case.
Status clear_entry(const platform::Folder& folder, const std::string& name) {
    const int err = folder.remove_entry(name);
    if (err == 0 || err == ENOENT) return {};
    if (auto removal = folder.remove_tree(name); !removal.complete()) return fail(LauncherError::io_message(removal.describe()));
    return {};
}

}  // namespace

Status fetch_into_shard(const platform::Folder& shard, const HttpClient& http, const Url& base_url,
                        const std::string& sha256, std::uint64_t size_bytes, const CancelToken& cancel,
                        const ProgressCallback& on_progress, std::chrono::seconds stall_timeout, const CancelToken* abort, platform::SpaceGuard* space) {
    // Never let a digest that is not 64 lowercase hex characters name a path or a URL.
    if (!is_sha256_hex(sha256)) return fail(LauncherError::install_corrupt(fmt::format("invalid sha256 {}", debug_quote(sha256))));
    QH_TRY_ASSIGN(auto url, base_url.join(fmt::format("store/{}/{}", sha256.substr(0, 2), sha256)));

    // Everything below goes through the shard folder opened without following a link: a
    // link planted at store/<aa> never takes the object or its .part elsewhere.
    const std::string part_name = sha256 + ".part";
    QH_TRY(clear_entry(shard, sha256));
    QH_TRY(clear_entry(shard, part_name));
    const fs::path part = shard.via(part_name);

    // Objects are never resumed, so no entity tag is kept beside the part.
    QH_TRY_ASSIGN(auto outcome, download_resumable(http, url.str(), part, cancel, on_progress,
                                      DownloadOptions{.hash = true,
                                                      .stall_timeout = stall_timeout,
                                                      .max_bytes = size_bytes,
                                                      .abort = abort,
                                                      .keep_tag = false,
                                                      .space = space}));
    // The digest was taken while the bytes were written, from the first byte on.
    const std::string& actual = *outcome.sha256;
    if (actual != sha256) {
        (void)platform::remove_path(part);
        return fail(LauncherError::integrity_failed(sha256, actual));
    }
    if (const int err = platform::make_installed_mode(part); err != 0) return fail(LauncherError::io_errno(err));
    QH_TRY(mark_object_placed(part));
    if (const int err = shard.rename_entry(part_name, sha256); err != 0) return fail(LauncherError::io_errno(err));
    return {};
}

Status fetch_store_object(const fs::path& root, const HttpClient& http, const Url& base_url, const std::string& sha256,
                          std::uint64_t size_bytes, const CancelToken& cancel, const ProgressCallback& on_progress,
                          std::chrono::seconds stall_timeout, const CancelToken* abort,
                          platform::SpaceGuard* space) {
    if (!is_sha256_hex(sha256)) return fail(LauncherError::install_corrupt(fmt::format("invalid sha256 {}", debug_quote(sha256))));
    QH_TRY_ASSIGN(auto shard, open_store_shard(root, sha256, true));
    return fetch_into_shard(shard, http, base_url, sha256, size_bytes, cancel, on_progress, stall_timeout, abort, space);
}

}  // namespace qh
