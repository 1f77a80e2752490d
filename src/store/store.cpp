#include "store/store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "data/lock.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "net/sha256.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "rt/worker_group.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("store");

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

LauncherError placement_error(int err, const fs::path& folder, std::string_view relative) {
    if (err == ELOOP || err == ENOTDIR)
        return LauncherError::io_message(fmt::format(
            "cannot place {}: a link or a file stands where a folder belongs under {}", relative, folder.string()));
    return LauncherError::io_errno(err);
}

}  // namespace

Result<platform::Folder> open_store_shard(const fs::path& root, std::string_view sha256, bool create) {
    if (!is_sha256_hex(sha256)) return fail(LauncherError::io_message(fmt::format("invalid sha256 {}", sha256)));
    const std::string name(sha256.substr(0, 2));
    const fs::path store = store_dir(root);
    if (!create) {
        auto folder = platform::Folder::open(store, true);
        if (!folder) return fail(LauncherError::io_errno(folder.error()));
        auto shard = folder->child(name);
        if (!shard) return fail(LauncherError::io_errno(shard.error()));
        return std::move(*shard);
    }
    auto folder = platform::Folder::open_within(store, {});
    if (!folder) return fail(LauncherError::io_errno(folder.error()));
    if (auto st = folder->entry(name); st && st->kind != platform::FileKind::Directory) {
        QH_WARN(kTarget, fmt::format("store: removing {}: a link or a file stands where a store folder belongs",
                                     (store / name).string()));
        if (const int err = folder->remove_entry(name); err != 0) return fail(LauncherError::io_errno(err));
    }
    auto shard = folder->make_child(name);
    if (!shard) return fail(LauncherError::io_errno(shard.error()));
    return std::move(*shard);
}

namespace {

ObjectState state_of(const std::expected<platform::FileStat, int>& st, std::uint64_t size_bytes) {
    if (!st || st->kind != platform::FileKind::Regular || st->size != size_bytes) return ObjectState::Missing;
    return st->modified_ns == kPlacedObjectTime * 1'000'000'000 ? ObjectState::Placed : ObjectState::Touched;
}

}  // namespace

bool store_has_object(const fs::path& root, std::string_view sha256, std::uint64_t size_bytes) {
    if (!is_sha256_hex(sha256)) return false;
    auto shard = open_store_shard(root, sha256, false);
    if (!shard) return false;
    auto st = shard->entry(std::string(sha256));
    return st && st->kind == platform::FileKind::Regular && st->size == size_bytes;
}

ObjectState store_object_state(const fs::path& root, std::string_view sha256, std::uint64_t size_bytes) {
    if (!is_sha256_hex(sha256)) return ObjectState::Missing;
    auto shard = open_store_shard(root, sha256, false);
    if (!shard) return ObjectState::Missing;
    return state_of(shard->entry(std::string(sha256)), size_bytes);
}

StoreShards::StoreShards(fs::path root, bool keep_misses) : root_(std::move(root)), keep_misses_(keep_misses) {}

Result<const platform::Folder*> StoreShards::shard(std::string_view sha256) {
    if (!is_sha256_hex(sha256)) return fail(LauncherError::io_message(fmt::format("invalid sha256 {}", sha256)));
    const auto nibble = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10); };
    const unsigned index = nibble(sha256[0]) * 16 + nibble(sha256[1]);
    if (const platform::Folder* ready = ready_[index].load(std::memory_order_acquire)) return ready;

    std::lock_guard hold(mutex_);
    if (shards_[index]) return shards_[index].get();
    if (errors_[index] != 0) return fail(LauncherError::io_errno(errors_[index]));
    if (!store_) {
        if (store_error_ != 0) return fail(LauncherError::io_errno(store_error_));
        auto store = platform::Folder::open(store_dir(root_), true);
        if (!store) {
            if (keep_misses_) store_error_ = store.error();
            return fail(LauncherError::io_errno(store.error()));
        }
        store_.emplace(std::move(*store));
    }
    auto opened = store_->child(std::string(sha256.substr(0, 2)));
    if (!opened) {
        if (keep_misses_) errors_[index] = opened.error();
        return fail(LauncherError::io_errno(opened.error()));
    }
    shards_[index] = std::make_unique<platform::Folder>(std::move(*opened));
    ready_[index].store(shards_[index].get(), std::memory_order_release);
    return shards_[index].get();
}

Result<const platform::Folder*> StoreShards::made_shard(std::string_view sha256) {
    if (auto ready = shard(sha256)) return ready;
    std::lock_guard hold(mutex_);
    const unsigned index = store_lock_stripe(sha256);
    if (shards_[index]) return shards_[index].get();
    QH_TRY_ASSIGN(auto made, open_store_shard(root_, sha256, true));
    errors_[index] = 0;
    shards_[index] = std::make_unique<platform::Folder>(std::move(made));
    ready_[index].store(shards_[index].get(), std::memory_order_release);
    return shards_[index].get();
}

ObjectState StoreShards::state(const std::string& sha256, std::uint64_t size_bytes) {
    auto folder = shard(sha256);
    if (!folder) return ObjectState::Missing;
    return state_of((*folder)->entry(sha256), size_bytes);
}

Status mark_object_placed(const fs::path& path) {
    if (const int err = platform::set_modified_time(path, kPlacedObjectTime); err != 0)
        return fail(LauncherError::io_errno(err));
    return {};
}

Result<bool> recheck_touched_object(const fs::path& root, std::string_view sha256) {
    QH_TRY_ASSIGN(auto shard, open_store_shard(root, sha256, false));
    const fs::path object = shard.via(std::string(sha256));
    QH_TRY_ASSIGN(auto digest, sha256_file(object));
    if (digest != sha256) return false;
    QH_TRY(mark_object_placed(object));
    return true;
}

Status place_object_from_store(const fs::path& root, std::string_view sha256, const fs::path& folder,
                               std::string_view relative) {
    QH_TRY_ASSIGN(auto shard, open_store_shard(root, sha256, false));
    return place_store_object(shard.via(std::string(sha256)), folder, relative);
}

namespace {

// The placing once the target's folder is open. The link is tried first; when it fails,
// what stands at the target is looked at as it stands: a file or a link planted there is
// removed (never followed) and the link tried again, a folder is Io and stays. Any link
// failure left (another volume, a file system without links, too many links) falls back to
// a copy; the link's own error is dropped.
template <class Link, class Source>
Status place_in(const platform::Folder& parent, const std::string& name, const Link& link, const Source& source) {
    if (link() == 0) return {};
    if (auto existing = parent.entry(name)) {
        if (existing->kind == platform::FileKind::Directory) return fail(LauncherError::io_errno(EISDIR));
        if (const int err = parent.remove_entry(name); err != 0) return fail(LauncherError::io_errno(err));
        if (link() == 0) return {};
    }
    if (const int err = parent.copy_from(source(), name); err != 0) return fail(LauncherError::io_errno(err));
    return {};
}

}  // namespace

Status place_store_object(const fs::path& source, const fs::path& folder, std::string_view relative,
                          const LinkMaker& make_link) {
    auto components = relative_path_components(relative);
    if (components.empty()) return fail(LauncherError::io_message(fmt::format("no file name in {}", relative)));
    const std::string name = components.back();
    components.pop_back();
    auto parent = platform::Folder::open_within(folder, components);
    if (!parent) return fail(placement_error(parent.error(), folder, relative));
    return place_in(
        *parent, name,
        [&] { return make_link ? make_link(*parent, source, name) : parent->link_from(source, name); },
        [&] { return source; });
}

StorePlacer::StorePlacer(StoreShards& shards, const platform::Folder& base) : shards_(shards), base_(base) {}

Status StorePlacer::place(std::string_view sha256, std::string_view relative) {
    // A path in the plain form (the usual one) is split at its last slash in place; any other
    // is rewritten into that form first.
    std::string rewritten;
    std::string_view plain = relative;
    if (!plain_relative_path(relative)) {
        rewritten = plain_relative_form(relative);
        if (rewritten.empty()) return fail(LauncherError::io_message(fmt::format("no file name in {}", relative)));
        plain = rewritten;
    }
    const std::size_t last = plain.rfind('/');
    const std::string_view key = last == std::string_view::npos ? std::string_view() : plain.substr(0, last);
    const std::string name(last == std::string_view::npos ? plain : plain.substr(last + 1));
    QH_TRY_ASSIGN(auto shard, shards_.shard(sha256));
    QH_TRY_ASSIGN(auto parent, folder(key, relative));
    const std::string object(sha256);
    return place_in(
        *parent, name, [&] { return parent->link_from(*shard, object, name); },
        [&] { return shard->via(object); });
}

Result<const platform::Folder*> StorePlacer::folder(std::string_view key, std::string_view relative) {
    if (key.empty()) return &base_;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
        if (it->first == key) return &it->second;
    // Made and opened one by one from the base, never through a link.
    std::optional<platform::Folder> current;
    for (std::size_t start = 0; start <= key.size();) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        auto next = (current ? *current : base_).make_child(std::string(key.substr(start, end - start)));
        if (!next) return fail(placement_error(next.error(), base_.path(), relative));
        current.emplace(std::move(*next));
        start = end + 1;
    }
    // A few folders at a time: the entries of a run share a handful, and descriptors are few.
    constexpr std::size_t kKeptFolders = 32;
    if (open_.size() == kKeptFolders) open_.erase(open_.begin());
    open_.emplace_back(std::string(key), std::move(*current));
    return &open_.back().second;
}

Status place_store_object(const fs::path& source, const fs::path& target) {
    return place_store_object(source, target.parent_path(), target.filename().string());
}

Result<std::uint64_t> gc_store(const fs::path& root, const StoreCollection& how) {
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(how.now.time_since_epoch()).count();
    const std::int64_t grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(how.grace).count();
    auto aged = [&](std::int64_t at_ns) { return at_ns <= now_ns && now_ns - at_ns > grace_ns; };

    const fs::path store = store_dir(root);
    if (!platform::file_stat(store, true)) return std::uint64_t{0};

    QH_TRY_ASSIGN(auto lock, lock_file_exclusive(store_lock_path(root)));

    // The shard folders in listing order; links standing for one are dealt with here.
    std::vector<fs::path> folders;
    for (const fs::path& shard : platform::folder_entries(store)) {
        // A link standing for a shard folder is removed itself and never walked: collection
        // never deletes anything outside the store, and the fetchers make a real folder.
        auto shard_stat = platform::file_stat(shard, false);
        if (shard_stat && shard_stat->kind == platform::FileKind::Symlink) {
            if (const int err = platform::remove_file(shard); err != 0) {
                QH_WARN(kTarget, fmt::format("gc_store: remove failed for {}: {}", shard.string(), system_text(err)));
            } else {
                QH_WARN(kTarget, fmt::format("gc_store: removed link {} standing for a store folder", shard.string()));
            }
            continue;
        }
        if (shard_stat && shard_stat->kind == platform::FileKind::Directory) folders.push_back(shard);
    }

    std::atomic<std::uint64_t> freed{0};
    auto collect = [&](const fs::path& shard) {
        // The shard's entries through the folder itself: a name and its metadata each, no
        // path walked from the root and no file opened. The link count comes with the
        // metadata of the entry itself, so a FIFO planted there is never opened.
        if (auto folder = platform::Folder::open(shard, false)) {
            if (auto names = folder->names()) {
                for (const std::string& name : *names) {
                    auto st = folder->entry(name);
                    if (!st || st->kind != platform::FileKind::Regular) continue;
                    const auto entry = [&] { return (shard / name).string(); };  // for the log only
                    // No fetch runs while the lock is held: a ".part" is one cut off, kept for a while.
                    if (name.size() > 5 && name.ends_with(".part")) {  // as fs::path(name).extension()
                        if (!aged(st->modified_ns)) continue;
                        if (folder->remove_entry(name) == 0) {
                            freed += st->size;
                            QH_DEBUG(kTarget, fmt::format("gc_store: removed stale part {}", entry()));
                        }
                        continue;
                    }
                    if (st->links >= 2) continue;
                    const bool reclaimed =
                        std::find(how.reclaim.begin(), how.reclaim.end(), name) != how.reclaim.end();
                    if (!reclaimed && !aged(st->changed_ns)) continue;
                    if (const int err = folder->remove_entry(name); err != 0) {
                        QH_WARN(kTarget,
                                fmt::format("gc_store: remove failed for {}: {}", entry(), system_text(err)));
                        continue;
                    }
                    freed += st->size;
                    QH_DEBUG(kTarget, fmt::format("gc_store: removed orphan {}", entry()));
                }
            }
        }
        (void)platform::remove_path(shard);  // only an empty folder goes
    };
    // The shards side by side: each entry is a metadata query, and a store holds a great many.
    Status collected = rt::for_each_item(folders.size(), 1, rt::workers_for(folders.size(), 16), [&](std::size_t i) -> Status {
        collect(folders[i]);
        return {};
    });

    release_lock_file(std::move(lock));
    if (!collected) return fail(std::move(collected).error());
    return freed.load();
}

}  // namespace qh
