// The host-neutral half of the page <-> back-end bridge: reading page calls, the checks in
// front of them, the shell's own "plugin:" commands, and one ordered out-box of messages to
// the page. The window and the loopback bridge differ only in how they carry the texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "command/app.hpp"

namespace qh::shell {

// One call as the page sent it: {"call": n, "cmd": name, "args": {...}}.
struct PageCall {
    std::uint64_t call = 0;  // 0: the caller wants no answer
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // Argument key -> why its value cannot be read as sent: the parsed form above has
    // already dropped a repeated key, keeping the last.
    std::map<std::string, std::string> arg_faults;
};

struct PageCallError {
    std::optional<std::uint64_t> call;  // set when the call id itself could be read
    std::string message;
};

std::expected<PageCall, PageCallError> parse_page_call(std::string_view text);

// JSON text that is also safe JavaScript source: invalid UTF-8 replaced, U+2028 and U+2029
// escaped (they end a line in script source but not in JSON).
std::string json_for_script(const OrderedJson& value);
// The script that hands a batch of messages to the page-side module, as the JSON text of
// the batch in a string.
std::string deliver_script(const std::vector<OrderedJson>& messages);

// Every message to the page passes through here, in the order it was pushed.
class Outbox {
public:
    // `wake` runs (on the pushing thread) when a push finds the box empty.
    void set_wake(std::function<void()> wake);
    void push(OrderedJson message);
    std::vector<OrderedJson> drain();
    // Drops everything queued and wakes no one until the next push.
    void clear();

private:
    std::mutex mutex_;
    std::deque<OrderedJson> queue_;
    std::function<void()> wake_;
};

// What the host itself provides.
struct HostOps {
    std::function<Status(const std::string& target)> open;  // opener
    std::function<void(int code)> exit;                      // any thread
};

using Dispatcher = std::function<bool(InvokeCall)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    static std::shared_ptr<Bridge> create(const AppContext& context, HostOps ops, Dispatcher dispatcher);

    StateRegistry& state() { return state_; }
    Outbox& outbox() { return outbox_; }
    const AppContext& context() const { return context_; }
    HostOps& ops() { return ops_; }

    // The handle for setup and tools: shared state, opener and exit, no page channels.
    std::shared_ptr<AppHandle> app();
    // A new document was loaded into the window: answers and channel messages meant for
    // earlier documents are dropped from now on.
    void new_document();
    std::uint64_t document() const { return document_.load(); }

    // One raw message from the page. Refused sources get no answer at all, so nothing is
    // ever delivered into a page that is not ours.
    void receive(std::string_view text, const CallSource& source);
    void dispatch(PageCall call, const CallSource& source);

    // Messages of the page protocol, queued in order.
    void resolve(std::uint64_t document, std::uint64_t call, const OrderedJson& value);
    void reject(std::uint64_t document, std::uint64_t call, const OrderedJson& value);
    bool channel(std::uint64_t document, ChannelId id, const OrderedJson& message);

private:
    Bridge(const AppContext& context, HostOps ops, Dispatcher dispatcher);
    void run_plugin(PageCall call, std::uint64_t document);
    void answer(std::uint64_t document, std::uint64_t call, std::string_view kind, const OrderedJson& value);

    const AppContext& context_;
    HostOps ops_;
    Dispatcher dispatcher_;
    StateRegistry state_;
    Outbox outbox_;
    std::atomic<std::uint64_t> document_{1};
    std::shared_ptr<AppHandle> root_;
};

// The texts the bridge answers with before any command runs.
std::string command_not_found(std::string_view command);
inline constexpr std::string_view kRefusedSource =
    "commands are accepted only from window \"main\" showing the application's own page";

}  // namespace qh::shell
