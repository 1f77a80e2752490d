/*
 * Carries calls from the page to the application's commands and brings answers and channel
 * messages back. `receive` parses the text, `dispatch` checks where it came from, then either
 * `run_plugin` handles it or the dispatcher gets an InvokeCall with resolve and reject callbacks.
 * Everything for the page goes through the outbox, whose wake callback signals that there is
 * something to drain, and `deliver_script` turns a batch into script. Answers and channel messages
 * carry the number of the document they belong to; `new_document` raises the current number, so
 * what is sent later for an earlier page is dropped.
 */
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/json_record.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"

namespace qh::shell {
namespace {

constexpr const char* kTarget = QH_TARGET("shell::ipc");

// The handle a command call carries: channels of the document it came from.
class DocumentHandle final : public AppHandle {
public:
    // `state` is kept as a plain reference, so the registry must outlive the handle; the bridge
    // itself is looked up anew on each use.
    DocumentHandle(std::weak_ptr<Bridge> bridge, std::uint64_t document, StateRegistry& state)
        : bridge_(std::move(bridge)), document_(document), state_(state) {}
    StateRegistry& state() override { return state_; }
    bool send_channel(ChannelId id, const OrderedJson& message) override {
        auto b = bridge_.lock();
        // False means that the message was not queued: the bridge is gone, this is the root
        // handle, or the page has since been replaced.
        return b && document_ != 0 && b->channel(document_, id, message);
    }
    Status open_with_default(const std::string& target) override {
        auto b = bridge_.lock();
        // Unlike channels, opening is not tied to the document, so the root handle and handles of
        // earlier pages can do it too.
        if (!b || !b->ops().open) return fail(LauncherError::other("no opener in this host"));
        return b->ops().open(target);
    }
    void request_exit(int code) override {
        if (auto b = bridge_.lock(); b && b->ops().exit) b->ops().exit(code);
    }

private:
    // Weak because the bridge owns its root handle; a shared pointer here would make a cycle that
    // keeps both alive for good.
    std::weak_ptr<Bridge> bridge_;
    std::uint64_t document_;  // 0 for the root handle
    StateRegistry& state_;
};

// 9007199254740991, the largest integer up to which a JavaScript number is exact. A larger call
// number could come back to the page as a different one.
constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;

// The first key that an object inside `v` repeats, at any depth.
std::optional<std::string> repeated_key(const json::Value& v) {
    // Keys of one object are compared before any value is entered, so
    // {"a":{"x":1,"x":2},"b":1,"b":2} gives b, not x. The views in `seen` point into `v`, which
    // outlives them.
    if (v.type == json::Value::Type::Object) {
        std::set<std::string_view> seen;
        for (const auto& m : v.members) {
            if (!seen.insert(m.key).second) return m.key;
        }
        for (const auto& m : v.members) {
            if (auto inner = repeated_key(m.value)) return inner;
        }
    } else if (v.type == json::Value::Type::Array) {
        for (const auto& item : v.items) {
            if (auto inner = repeated_key(item)) return inner;
        }
    }
    return std::nullopt;
}

// Repeated keys in the arguments, found in the text itself.
std::map<std::string, std::string> argument_faults(std::string_view text) {
    // Maps an argument's name to its first fault. For "args":{"a":1,"a":2,"b":{"c":1,"c":2}} the
    // result has a with "duplicate field `a`" and b with "duplicate field `c`". Text that does not
    // parse here, or is not an object, gives no faults.
    std::map<std::string, std::string> faults;
    auto doc = json::parse_value(text);
    if (!doc || doc->type != json::Value::Type::Object) return faults;
    for (const auto& top : doc->members) {
        if (top.key != "args" || top.value.type != json::Value::Type::Object) continue;
        std::set<std::string_view> seen;
        for (const auto& arg : top.value.members) {
            // The first fault of an argument stands; later repeats do not overwrite it.
            if (faults.contains(arg.key)) continue;
            if (!seen.insert(arg.key).second) {
                faults[arg.key] = "duplicate field `" + arg.key + "`";
            } else if (auto key = repeated_key(arg.value)) {
                faults[arg.key] = "duplicate field `" + *key + "`";
            }
        }
    }
    return faults;
}

}  // namespace

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

// Checks the call number first, because an error found after it can carry the number and be
// answered as a rejection. {"call":7,"cmd":""} fails with call 7, while {"call":-1} fails without
// a number. Parsing is told not to throw, so bad text shows up as a discarded value.
std::expected<PageCall, PageCallError> parse_page_call(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(PageCallError{std::nullopt, "invalid IPC message: not a JSON object"});
    const auto call_it = doc.find("call");
    if (call_it == doc.end() || !call_it->is_number_unsigned() || call_it->get<std::uint64_t>() > kMaxSafeInteger)
        return std::unexpected(PageCallError{std::nullopt, "invalid IPC message: `call` must be a non-negative integer"});
    PageCall out;
    out.call = call_it->get<std::uint64_t>();
    const auto cmd_it = doc.find("cmd");
    if (cmd_it == doc.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty())
        return std::unexpected(PageCallError{out.call, "invalid IPC message: `cmd` must be a non-empty string"});
    out.command = cmd_it->get<std::string>();
    const auto args_it = doc.find("args");
    // Missing and null `args` are the same: `out.args` keeps its default.
    if (args_it != doc.end() && !args_it->is_null()) {
        if (!args_it->is_object())
            return std::unexpected(PageCallError{out.call, "invalid IPC message: `args` must be an object"});
        out.args = std::move(*args_it);
        // Looked up in the raw text because `doc` holds just one value per key, so a repeat can no
        // longer be seen there.
        out.arg_faults = argument_faults(text);
    }
    return out;
}

std::string json_for_script(const OrderedJson& value) {
    // Invalid UTF-8 becomes the replacement character; the default error handler would throw
    // instead.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8; only strings can hold them.
        if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // JSON allows both characters raw in a string, but older JavaScript engines take them
            // as line ends, which would break the literal. The escape reads back as the same
            // character.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string deliver_script(const std::vector<OrderedJson>& messages) {
    // The batch goes as one string that the page reads with JSON.parse: a list of thousands of
    // entries parsed as script source holds the page for most of a second, as JSON far less.
    const std::string text = OrderedJson(messages).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Serialising the text a second time makes it a quoted string literal. The guard in front
    // makes the script do nothing on a page that has no `__qhIpc` object.
    return "window.__qhIpc&&window.__qhIpc.deliver(" + json_for_script(OrderedJson(text)) + ");";
}

// Set this before the first push: messages already queued do not trigger the new callback, and
// neither do later pushes until the queue has been emptied.
void Outbox::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void Outbox::push(OrderedJson message) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        const bool was_empty = queue_.empty();
        queue_.push_back(std::move(message));
        // Only the step from empty to non-empty wakes the reader. With pushes A and B before a
        // drain, A wakes it and B does not, so one drain must take both.
        if (was_empty) wake = wake_;
    }
    // Called after the lock is released, so that the callback may itself call `drain` without a
    // deadlock.
    if (wake) wake();
}

std::vector<OrderedJson> Outbox::drain() {
    std::lock_guard lock(mutex_);
    std::vector<OrderedJson> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

// The reader may already have been woken for what is dropped here, so a drain that returns nothing
// is normal.
void Outbox::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
}

std::shared_ptr<Bridge> Bridge::create(const AppContext& context, HostOps ops, Dispatcher dispatcher) {
    std::shared_ptr<Bridge> b(new Bridge(context, std::move(ops), std::move(dispatcher)));
    // Set after construction because the handle needs a weak pointer to a bridge that a shared
    // pointer already owns. Document 0 marks it as the root handle, which cannot send on channels.
    b->root_ = std::make_shared<DocumentHandle>(b, 0, b->state_);
    return b;
}

Bridge::Bridge(const AppContext& context, HostOps ops, Dispatcher dispatcher)
    : context_(context), ops_(std::move(ops)), dispatcher_(std::move(dispatcher)) {}

std::shared_ptr<AppHandle> Bridge::app() { return root_; }

void Bridge::new_document() {
    // Bump first so that no answer of the old document slips in after the clear.
    document_.fetch_add(1);
    outbox_.clear();
}

void Bridge::answer(std::uint64_t document, std::uint64_t call, std::string_view kind, const OrderedJson& value) {
    // A call numbered 0 is carried out but gets no answer. If a call came from document 3 and the
    // page is now document 4, its answer is dropped without notice.
    if (call == 0 || document != document_.load()) return;
    outbox_.push(OrderedJson{{"kind", kind}, {"call", call}, {"value", value}});
}

void Bridge::resolve(std::uint64_t document, std::uint64_t call, const OrderedJson& value) {
    answer(document, call, "resolve", value);
}

void Bridge::reject(std::uint64_t document, std::uint64_t call, const OrderedJson& value) {
    answer(document, call, "reject", value);
}

bool Bridge::channel(std::uint64_t document, ChannelId id, const OrderedJson& message) {
    if (document != document_.load()) return false;
    outbox_.push(OrderedJson{{"kind", "channel"}, {"channel", id}, {"message", message}});
    return true;
}

void Bridge::receive(std::string_view text, const CallSource& source) {
    auto call = parse_page_call(text);
    if (!call) {
        QH_WARN(kTarget, "malformed page message", log::display("error", std::string_view(call.error().message)));
        // A rejection needs a call number and the same window and origin that `dispatch` demands;
        // otherwise the log line is the only trace.
        if (call.error().call && source.window_label == context_.permissions.window && source.local_origin)
            reject(document(), *call.error().call, call.error().message);
        return;
    }
    dispatch(std::move(*call), source);
}

void Bridge::dispatch(PageCall call, const CallSource& source) {
    if (source.window_label != context_.permissions.window || !source.local_origin) {
        QH_WARN(kTarget, "page call refused", log::str("cmd", call.command), log::str("window", source.window_label),
                log::boolean("local_origin", source.local_origin));
        return;
    }
    QH_DEBUG(kTarget, "page call", log::str("cmd", call.command), log::num("call", call.call));
    // Read once, so that every answer to this call stays bound to the page that was current when
    // it arrived.
    const std::uint64_t doc = document();
    if (call.command.starts_with("plugin:")) {
        if (auto refusal = context_.permissions.check(call.command, source)) {
            reject(doc, call.call, *refusal);
            return;
        }
        run_plugin(std::move(call), doc);
        return;
    }

    auto self = shared_from_this();
    InvokeCall invoke;
    // Copied rather than moved, as the not-found answer below still needs the name after `invoke`
    // has been given away.
    invoke.command = call.command;
    invoke.args = std::move(call.args);
    invoke.arg_faults = std::move(call.arg_faults);
    invoke.app = std::make_shared<DocumentHandle>(self, doc, state_);
    // Exactly one answer per call, whichever side gives it.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t id = call.call;
    std::weak_ptr<Bridge> weak = self;
    invoke.resolve = [weak, doc, id, answered](const OrderedJson& value) {
        // `exchange` returns the old value, so just the first caller sees false and goes on, even
        // if resolve and reject race on two threads.
        if (answered->exchange(true)) return;
        if (auto b = weak.lock()) b->resolve(doc, id, value);
    };
    invoke.reject = [weak, doc, id, answered](const OrderedJson& value) {
        if (answered->exchange(true)) return;
        if (auto b = weak.lock()) b->reject(doc, id, value);
    };
    // An empty dispatcher counts as an unknown command. This rejection does not go through
    // `answered`, so a dispatcher that returns false must not have answered the call itself.
    if (!dispatcher_ || !dispatcher_(std::move(invoke))) reject(doc, id, command_not_found(call.command));
}

// Expects a call that `dispatch` has already passed through the permission check. Each branch must
// answer and return, or the call falls through to the not-found rejection at the end.
void Bridge::run_plugin(PageCall call, std::uint64_t doc) {
    if (call.command == "plugin:app|version") {
        resolve(doc, call.call, context_.package.version);
        return;
    }
    if (call.command == "plugin:opener|open_url") {
        const auto url = call.args.find("url");
        if (url == call.args.end() || !url->is_string()) {
            reject(doc, call.call, "invalid args `url` for command `open_url`: expected a string");
            return;
        }
        // The page may not pick the program that opens the URL.
        if (const auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
            reject(doc, call.call, "open_url: choosing the program is not allowed");
            return;
        }
        std::string target = url->get<std::string>();
        if (!context_.permissions.opener_url_allowed(target)) {
            reject(doc, call.call, fmt::format("Not allowed to open url {}", target));
            return;
        }
        std::weak_ptr<Bridge> weak = shared_from_this();
        // The task owns its copy of the URL and holds the bridge weakly: if the bridge is gone by
        // the time it runs, nothing is opened and no answer is sent.
        rt::spawn([weak, doc, id = call.call, target = std::move(target)] {
            auto b = weak.lock();
            if (!b) return;
            Status opened = b->ops_.open ? b->ops_.open(target) : fail(LauncherError::other("no opener in this host"));
            if (opened) b->resolve(doc, id, nullptr);
            else b->reject(doc, id, opened.error().display());
        });
        return;
    }
    if (call.command == "plugin:opener|reveal_item_in_dir") {
        // One file, by absolute path; its folder is opened, never the file itself, so nothing
        // the page names is run or opened by its own type.
        const auto paths = call.args.find("paths");
        if (paths == call.args.end() || !paths->is_array() || paths->size() != 1 || !(*paths)[0].is_string()) {
            reject(doc, call.call, "invalid args `paths` for command `reveal_item_in_dir`: expected one path");
            return;
        }
        const std::filesystem::path file = (*paths)[0].get<std::string>();
        std::error_code ec;
        // `symlink_status` does not follow a final link, so a link to a file is refused, as are
        // folders. With `ec` a missing path or a failed lookup does not throw and simply counts as
        // no regular file.
        if (!file.is_absolute() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
            reject(doc, call.call, fmt::format("reveal_item_in_dir: not a file: {}", file.string()));
            return;
        }
        std::weak_ptr<Bridge> weak = shared_from_this();
        // For /home/u/a.txt the task gets /home/u.
        rt::spawn([weak, doc, id = call.call, folder = file.parent_path().string()] {
            auto b = weak.lock();
            if (!b) return;
            Status opened = b->ops_.open ? b->ops_.open(folder) : fail(LauncherError::other("no opener in this host"));
            if (opened) b->resolve(doc, id, nullptr);
            else b->reject(doc, id, opened.error().display());
        });
        return;
    }
    // Granted, but this shell has no such command.
    reject(doc, call.call, command_not_found(call.command));
}

}  // namespace qh::shell
