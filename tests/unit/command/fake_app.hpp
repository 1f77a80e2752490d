// An application handle for command tests: state objects, recorded channel messages, and a
// blocking call helper that returns the one answer.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command/app.hpp"
#include "command/dispatch.hpp"

namespace qh::testing {

class FakeApp : public AppHandle {
public:
    StateRegistry& state() override { return state_; }
    bool send_channel(ChannelId id, const OrderedJson& message) override {
        std::lock_guard lock(mutex_);
        channel_messages.emplace_back(id, message);
        return true;
    }
    Status open_with_default(const std::string& target) override {
        std::lock_guard lock(mutex_);
        opened.push_back(target);
        return {};
    }
    void request_exit(int code) override { exit_code.store(code); }

    std::mutex mutex_;
    std::vector<std::pair<ChannelId, OrderedJson>> channel_messages;
    std::vector<std::string> opened;
    std::atomic<int> exit_code{-1};  // set from the exit thread

private:
    StateRegistry state_;
};

struct Answer {
    bool handled = false;   // false: no such command
    bool resolved = false;  // otherwise rejected
    OrderedJson value;
};

// Calls `command` through handle_invoke and waits for its answer.
inline Answer invoke(const std::shared_ptr<FakeApp>& app, const std::string& command,
                     nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    InvokeCall call;
    call.command = command;
    call.args = std::move(args);
    call.app = app;
    call.resolve = [promise](const OrderedJson& v) { promise->set_value({true, true, v}); };
    call.reject = [promise](const OrderedJson& v) { promise->set_value({true, false, v}); };
    if (!handle_invoke(std::move(call))) return {};
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {true, false, "timed out"};
    return future.get();
}

}  // namespace qh::testing
