// What commands see of the application host (the GTK window, the headless runner or the
// loopback bridge): shared state by type, page channels, the opener and exit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qh {

// Shared state objects, registered once each by setup_app and looked up by type.
class StateRegistry {
public:
    // Registers `value` under T; false (and nothing changes) when T is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = items_.try_emplace(std::type_index(typeid(T)), value);
        if (inserted) order_.push_back(std::move(value));
        return inserted;
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // Drops every object, newest first.
    void clear() {
        std::vector<std::shared_ptr<void>> order;
        {
            std::lock_guard lock(mutex_);
            items_.clear();
            order.swap(order_);
        }
        while (!order.empty()) order.pop_back();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
    std::vector<std::shared_ptr<void>> order_;
};

using ChannelId = std::uint32_t;

// Answers and channel messages are ordered_json so that records reach the page with their keys
// in declaration order. Keep them ordered_json all the way to the page: converting one to
// nlohmann::json sorts its keys.
using OrderedJson = nlohmann::ordered_json;

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual StateRegistry& state() = 0;
    // Queues one message on a page channel, in order with every other message and answer
    // to the page. False when the page can no longer receive it.
    virtual bool send_channel(ChannelId id, const OrderedJson& message) = 0;
    // Opens a path or URL with the desktop's default handler (argument vector, no shell).
    virtual Status open_with_default(const std::string& target) = 0;
    // Ends the application with `code`; callable from any thread.
    virtual void request_exit(int code) = 0;
    // A command has scheduled request_exit shortly (uninstall, self-update). Hosts that end
    // on their own once their work is done wait for that request instead.
    virtual void exit_scheduled() {}
};

// A channel argument bound to the app that carries it.
class ChannelRef {
public:
    ChannelRef() = default;
    ChannelRef(std::shared_ptr<AppHandle> app, ChannelId id) : app_(std::move(app)), id_(id) {}
    ChannelId id() const { return id_; }
    // Best effort: false when the message could not be delivered.
    bool send(const OrderedJson& message) const { return app_ && app_->send_channel(id_, message); }
    // The same, saying why a message could not be delivered.
    Status try_send(const OrderedJson& message) const {
        try {
            (void)message.dump();
        } catch (const nlohmann::json::exception& e) {
            return fail(LauncherError::other(std::string("message cannot be encoded as JSON: ") + e.what()));
        }
        if (!send(message)) return fail(LauncherError::other("the page's channel is closed"));
        return {};
    }

private:
    std::shared_ptr<AppHandle> app_;
    ChannelId id_ = 0;
};

// One command call from the page. Exactly one of resolve/reject is called, once.
struct InvokeCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // Argument key -> a fault of the value as the page sent it (a repeated key), which the
    // parsed `args` no longer shows; its reader refuses the argument with it.
    std::map<std::string, std::string> arg_faults;
    std::shared_ptr<AppHandle> app;
    std::function<void(const OrderedJson&)> resolve;
    std::function<void(const OrderedJson&)> reject;
    // When set, the wrapper only lists the argument keys its readers take ("key?" for an
    // optional one), in order, and neither runs nor answers: how the command table is held to
    // what the page sends.
    std::vector<std::string>* list_keys = nullptr;
};

}  // namespace qh
