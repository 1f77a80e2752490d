// The target of a download in one stream, and the digest of what is written to it.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/download_rules.hpp"
#include "net/sha256.hpp"
#include "platform/fd.hpp"
#include "platform/file_writer.hpp"

namespace qh::download_detail {

// The target, and the digest of what is written to it. Bytes gather in blocks that a
// thread of the target's own writes and hashes, so that receiving, writing and hashing
// overlap; a body that fits in one block is written on the caller's thread.
class TargetFile {
public:
    ~TargetFile() { close(); }
    Status open(const std::filesystem::path& path, bool append, Sha256* hasher, platform::SpaceGuard* space) {
        auto fd = platform::open_for_write(path, append ? platform::WriteOpen::AppendNoFollow : platform::WriteOpen::TruncateNoFollow, 0644);
        if (!fd) return fail(LauncherError::io_errno(fd.error()));
        fd_ = std::move(*fd);
        hasher_ = hasher;
        space_ = space;
        shown_ = path.filename().string();
        current_.reserve(kBlock);
        return {};
    }
    Status write(std::string_view data) {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), kBlock - current_.size());
            current_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (current_.size() == kBlock) QH_TRY(hand_over());
        }
        return {};
    }
    // Everything written so far is in the file and the digest.
    Status flush() {
        if (!current_.empty()) {
            if (worker_.joinable()) {
                QH_TRY(hand_over());
            } else {
                auto r = consume(current_);
                current_.clear();
                QH_TRY(std::move(r));
            }
        }
        std::unique_lock hold(mutex_);
        drained_.wait(hold, [&] { return full_.empty() && !busy_; });
        if (error_) return fail(*error_);
        return {};
    }
    void close() {
        if (worker_.joinable()) {
            {
                std::lock_guard hold(mutex_);
                stopping_ = true;
            }
            ready_.notify_all();
            worker_.join();
        }
        fd_.reset();
    }
    bool is_open() const { return fd_.ok(); }
    // A write failed for want of space: the guard's margin, or the disk itself.
    bool lacked_space() const { return lacked_space_.load(); }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kBlocks = 4;  // in flight at most, besides the one filling

    Status hand_over() {
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                auto r = consume(current_);
                current_.clear();
                return r;
            }
        }
        std::unique_lock hold(mutex_);
        room_.wait(hold, [&] { return full_.size() < kBlocks || error_; });
        if (error_) return fail(*error_);
        full_.push_back(std::move(current_));
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
        current_.clear();
        current_.reserve(kBlock);
        ready_.notify_one();
        return {};
    }

    void run() {
        std::unique_lock hold(mutex_);
        for (;;) {
            ready_.wait(hold, [&] { return !full_.empty() || stopping_; });
            if (full_.empty()) return;
            std::string block = std::move(full_.front());
            full_.pop_front();
            busy_ = true;
            const bool skip = error_.has_value();
            hold.unlock();
            Status r = skip ? Status{} : consume(block);
            hold.lock();
            busy_ = false;
            if (!r && !error_) error_ = std::move(r).error();
            block.clear();
            spare_.push_back(std::move(block));
            room_.notify_one();
            drained_.notify_all();
        }
    }

    // Written in pieces: writes of more than about 128 KiB into the page cache can be many
    // times slower per byte than smaller ones (the kernel then looks for large folios).
    Status consume(std::string_view data) {
        if (space_) {
            if (auto room = space_->reserve(data.size(), shown_); !room) {
                lacked_space_.store(true);
                return room;
            }
        }
        if (hasher_) hasher_->update(data);
        if (const int err = platform::write_all(fd_.get(), data, kWritePiece); err != 0) {
            if (err == ENOSPC || err == EDQUOT) lacked_space_.store(true);
            return fail(LauncherError::io_errno(err));
        }
        return {};
    }

    platform::Fd fd_;
    Sha256* hasher_ = nullptr;
    platform::SpaceGuard* space_ = nullptr;
    std::string shown_;
    std::atomic<bool> lacked_space_{false};
    std::string current_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_, room_, drained_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<LauncherError> error_;
};

}  // namespace qh::download_detail
