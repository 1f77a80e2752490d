// The content store: every file's bytes once, under store/<aa>/<sha256>, hard-linked into the
// version folders that hold them. The link count is the only use count: an object that no
// version links any more is collected.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace qh {

// The object's shard folder store/<aa>, opened without following a link, so that nothing is
// read or written through a link planted there (`store` itself may be a link). With `create`
// the folder is made when missing, and a link or file standing in its place is removed first
// (the entry itself, never what it points to); without, anything but a folder is Io.
Result<platform::Folder> open_store_shard(const std::filesystem::path& root, std::string_view sha256, bool create);

// True when store/<aa>/<sha256> is a regular file (a link there is no object) of exactly
// `size_bytes`. Metadata only; takes no lock. A digest that is not 64 lowercase hex
// characters names no object.
bool store_has_object(const std::filesystem::path& root, std::string_view sha256, std::uint64_t size_bytes);

// The modification time an object gets when it is placed. A version file is another name of
// its object, so a game writing into its own file changes the object, and its time with it.
inline constexpr std::int64_t kPlacedObjectTime = 946'684'800;  // 2000-01-01T00:00:00Z

enum class ObjectState : std::uint8_t {
    Missing,  // no object of that size
    Placed,   // the size and the placing time: as fetched
    Touched,  // the size, another time: written since, to be hashed before it is linked again
};
// Metadata only, like store_has_object.
ObjectState store_object_state(const std::filesystem::path& root, std::string_view sha256, std::uint64_t size_bytes);
// Gives the object (or a fetched part about to become one) the placing time.
Status mark_object_placed(const std::filesystem::path& path);
// A Touched object hashed again: true (and Placed again) when its bytes are still its digest's,
// false when they are not and it must be fetched again. The caller holds the object's lock.
Result<bool> recheck_touched_object(const std::filesystem::path& root, std::string_view sha256);

// Makes the link; an errno value on failure. Tests replace it to make the link fail.
using LinkMaker = std::function<int(const platform::Folder& folder, const std::filesystem::path& source,
                                    const std::string& name)>;

// Places the object `source` at `folder` joined with the (validated) relative path: the
// parent folders below `folder` are created without following links, an existing file or
// link at the target is removed (never followed), then a hard link is made, or a copy that
// is created exclusively when no link can be made. A folder at the target is Io, unchanged.
// Takes no lock: callers hold store.lock shared.
Status place_store_object(const std::filesystem::path& source, const std::filesystem::path& folder,
                          std::string_view relative, const LinkMaker& make_link = {});
// The same with the store object `sha256` as the source, reached through its shard folder.
Status place_object_from_store(const std::filesystem::path& root, std::string_view sha256,
                               const std::filesystem::path& folder, std::string_view relative);
// The same for a target path whose parent folder is the caller's own.
Status place_store_object(const std::filesystem::path& source, const std::filesystem::path& target);

// The store folder and its shard folders, each opened once (as open_store_shard without
// `create`) and kept while this lives, for a run over many objects. Safe to share between
// threads. With `keep_misses` a shard that cannot be opened stays missing for this run (a
// plan's snapshot); without, the next call tries again.
class StoreShards {
public:
    StoreShards(std::filesystem::path root, bool keep_misses);
    StoreShards(const StoreShards&) = delete;
    StoreShards& operator=(const StoreShards&) = delete;

    // The shard folder of `sha256` (64 lowercase hex characters), valid while this lives.
    Result<const platform::Folder*> shard(std::string_view sha256);
    // The same, made first when missing, as open_store_shard with `create` does.
    Result<const platform::Folder*> made_shard(std::string_view sha256);
    // As store_object_state.
    ObjectState state(const std::string& sha256, std::uint64_t size_bytes);

private:
    std::filesystem::path root_;
    bool keep_misses_;
    std::array<std::atomic<const platform::Folder*>, 256> ready_{};  // read without the mutex
    std::mutex mutex_;
    std::optional<platform::Folder> store_;
    int store_error_ = 0;
    std::array<std::unique_ptr<platform::Folder>, 256> shards_;
    std::array<int, 256> errors_{};
};

// Places store objects into one folder being built, as place_object_from_store does, with
// the folders below it kept open for the entries that follow (a few at a time), so that a
// run of entries in one folder costs a link each. One per thread; the shards may be shared.
// The folders it keeps must stay folders: placing never removes one.
class StorePlacer {
public:
    StorePlacer(StoreShards& shards, const platform::Folder& base);
    Status place(std::string_view sha256, std::string_view relative);

private:
    // The folder of `key`, the path's folders joined by single slashes ("" for the base).
    Result<const platform::Folder*> folder(std::string_view key, std::string_view relative);

    StoreShards& shards_;
    const platform::Folder& base_;
    std::vector<std::pair<std::string, platform::Folder>> open_;  // joined components -> folder
};

// How long what no version uses stays in the store, as archive ".part" files stay in downloads.
inline constexpr std::chrono::seconds kStoreGrace{604'800};

struct StoreCollection {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // An object no version links (and a leftover such as a ".meta" sidecar) goes once its
    // status-change time is older than this: the objects an interrupted install fetched but
    // has not linked yet stay for its retry. A ".part" goes once its data is older.
    std::chrono::seconds grace = kStoreGrace;
    // Digests that go without grace once no version links them: a deleted version's own.
    std::vector<std::string> reclaim;
};

// Deletes the objects no version links (see StoreCollection), removes emptied shard folders
// and links standing for shard folders, and answers the bytes freed. Holds store.lock exclusively while it runs, waiting for it; no
// store folder means 0 and no lock. Fails only when the lock cannot be had.
Result<std::uint64_t> gc_store(const std::filesystem::path& root, const StoreCollection& how = {});

}  // namespace qh
