// The target of a download in one stream, and the digest of what is written to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "net/download_rules.hpp"
#include "net/sha256.hpp"
#include "platform/file_writer.hpp"
#include "rt/threads.hpp"

namespace qh::download_detail {

// The target, and the digest of what is written to it. Bytes gather in blocks that a
// thread of the target's own writes and hashes, so that receiving, writing and hashing
// overlap; a body that fits in one block is written on the caller's thread.
class TargetFile {
public:
    ~TargetFile() { close(); }
    // `start`: the kept bytes a resumed target goes on after; 0 empties the target.
    Status open(const std::filesystem::path& path, std::uint64_t start, Sha256* hasher, platform::SpaceGuard* space) {
        // The folder as the caller named it; the target itself never through a link.
        QH_TRY_ASSIGN(auto folder, platform::WriteFolder::open(path.has_parent_path() ? path.parent_path() : ".", true));
        platform::FileWriteOptions options{
            .open = start > 0 ? platform::FileWriteOptions::Open::Keep : platform::FileWriteOptions::Open::Truncate,
            .start = start,
            .space = space,
            .writeback = false};
        if (hasher) options.digest = [hasher](std::string_view d) { hasher->update(d); };
        const std::string name = path.filename().string();
        QH_TRY_ASSIGN(auto writer, platform::FileWriter::create(folder, std::span(&name, 1), name, std::move(options)));
        writer_.emplace(std::move(writer));
        // Nothing past the kept bytes may stay behind the new ones.
        if (start > 0) QH_TRY(writer_->cut_here());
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
            if (worker_.size() != 0) {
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
        stop_worker();
        writer_.reset();
    }
    // After `flush`: the file closed, a failure to do so named.
    Status finish() {
        stop_worker();
        if (!writer_) return {};
        auto r = writer_->finish();
        writer_.reset();
        return r;
    }
    bool is_open() const { return writer_.has_value(); }
    // A write failed for want of space: the guard's margin, or the disk itself.
    bool lacked_space() const { return lacked_space_.load(); }

private:
    static constexpr std::size_t kBlock = 1 << 20;

    void stop_worker() {
        if (worker_.size() == 0) return;
        {
            std::lock_guard hold(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        worker_.join();
    }
    static constexpr std::size_t kBlocks = 4;  // in flight at most, besides the one filling

    Status hand_over() {
        if (worker_.size() == 0) {
            if (!worker_.start([this] { run(); })) {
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

    // The writer digests what it wrote, writes in small pieces and keeps the margin.
    Status consume(std::string_view data) {
        auto r = writer_->write(data);
        if (!r && writer_->lacked_space()) lacked_space_.store(true);
        return r;
    }

    std::optional<platform::FileWriter> writer_;
    std::atomic<bool> lacked_space_{false};
    std::string current_;
    rt::Threads worker_;
    std::mutex mutex_;
    std::condition_variable ready_, room_, drained_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<LauncherError> error_;
};

}  // namespace qh::download_detail
