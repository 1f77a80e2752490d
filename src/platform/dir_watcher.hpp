// A change watcher of one folder (not its subfolders), on inotify, with its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::platform {

// What happened to the paths of one event.
enum class FsEventKind : std::uint8_t {
    Any,
    Access,
    Create,
    ModifyAny,
    ModifyData,
    ModifyMetadata,
    ModifyName,
    ModifyOther,
    Remove,
    Other,
};

// For ModifyName: which side of a rename the path is.
enum class RenameSide : std::uint8_t { Any, To, From, Both, Other };

struct FsEvent {
    FsEventKind kind = FsEventKind::Any;
    RenameSide side = RenameSide::Any;
    std::vector<std::filesystem::path> paths;  // full paths
};

// Called on the watcher's thread, one call at a time: an event, or the watcher's error text.
using FsEventHandler = std::function<void(std::expected<FsEvent, std::string>)>;

class DirWatcher {
public:
    // Starts the watcher's thread; the text of the system error when it cannot.
    static std::expected<std::unique_ptr<DirWatcher>, std::string> create(FsEventHandler handler);
    // Watches `dir` itself, without its subfolders.
    std::expected<void, std::string> watch(const std::filesystem::path& dir);
    // Stops the thread; no handler call runs after it returns.
    ~DirWatcher();

    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

private:
    DirWatcher(int inotify_fd, int wake_fd, FsEventHandler handler);
    void run();

    int inotify_fd_;
    int wake_fd_;
    FsEventHandler handler_;
    std::mutex mutex_;
    std::filesystem::path dir_;  // under mutex_
    int watch_descriptor_ = -1;
    std::thread thread_;
};

}  // namespace qh::platform
