// The command wrapper convention and the argument readers.
//
// A command's wrapper takes its parameters in table order (application handle, state objects,
// arguments), opens an INFO span named after the command under its group's target, runs the
// body inside it and answers the call once. Writing one is a few lines:
//
//     void set_channel_handler(InvokeCall call) {
//         cmd::run(std::move(call), kConfigTarget, &set_channel,
//                  cmd::state<AppPaths>("paths"), cmd::text("channel"));
//     }
//
// Readers: cmd::app() (the application handle), cmd::state<T>("paths"), cmd::text,
// cmd::optional_text, cmd::boolean, cmd::i32, cmd::optional_u32, cmd::optional_texts,
// cmd::channel("onEvent") (a ChannelRef), and cmd::arg<T>("key") for any type the JSON record
// layer reads (cmd::arg<ServerProfile>("profile")). Then add the row to command_table.cpp:
//     {"set_channel", &set_channel_handler},
//
// A span with chosen fields:
//     cmd::run_with(std::move(call), kDedicatedTarget,
//                   [](const auto&, const auto&, const auto&, const ServerProfile& p) {
//                       return std::vector{log::display("profile", std::string_view(p.settings.profile)),
//                                          log::display("version", std::string_view(p.settings.version))};
//                   },
//                   &start_dedicated_server, cmd::state<AppPaths>("paths"),
//                   cmd::state<ServerRegistry>("registry"), cmd::state<PortAllocator>("allocator"),
//                   cmd::arg<ServerProfile>("profile"));
//
// The body receives the values in the readers' order: state objects as std::shared_ptr<T>,
// arguments by value (std::string, bool, std::int32_t, std::optional<std::uint32_t>, ...).
// It returns Result<T> (T written through the JSON record layer; Result<void> answers null),
// or a plain T for commands that cannot fail.
//
// Span fields: cmd::run records every plain argument (texts, flags, numbers, optional texts)
// under the snake_case of its key (`removeData` -> remove_data); cmd::run_fields records only
// the keys it is given ({"serverId"}); cmd::run_with takes a function of the body's
// parameters that returns the fields (for example a profile's name and version).
//
// Rejections before the body are plain JSON strings:
//   missing key:     "invalid args `k` for command `c`: command c missing required key k"
//   wrong type:      "invalid args `k` for command `c`: <JSON reader's message>"
//   bad channel:     "invalid channel value `v`, expected a string in the `__CHANNEL__:ID` format"
//   missing state:   "state not managed for field `p` on command `c`. You must call `.manage()`
//                     before using this command"
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "command/app.hpp"
#include "log/log.hpp"

namespace qh::cmd {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "serverId" -> "server_id", for span field names.
std::string snake_case(std::string_view key);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view key, std::string_view command);

// ---- readers ------------------------------------------------------------------------------
// Each reader has `read(const InvokeCall&) -> std::expected<value, std::string>`,
// `span_field(value) -> std::optional<log::Field>` (none for state objects) and
// `key_name() -> std::optional<std::string>`, the page's key it reads (none for state objects).

template <class X>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;

// An argument of type T, read by its camelCase key through the JSON record layer. A key that
// is absent is refused unless T is std::optional (null is then none as well).
template <class T>
struct ArgReader {
    std::string_view key;
    using value_type = T;

    std::expected<T, std::string> read(const InvokeCall& call) const {
        const nlohmann::json* v = nullptr;
        if (call.args.is_object()) {
            auto it = call.args.find(key);
            if (it != call.args.end()) v = &*it;
        }
        if (!v) {
            if constexpr (is_optional_v<T>) return T{};
            return std::unexpected(invalid_args(key, call.command, missing_key(key, call.command)));
        }
        if (const auto fault = call.arg_faults.find(std::string(key)); fault != call.arg_faults.end()) {
            return std::unexpected(invalid_args(key, call.command, fault->second));
        }
        auto r = json::from_value<T>(*v);
        if (!r) return std::unexpected(invalid_args(key, call.command, r.error().message));
        return std::move(*r);
    }

    std::optional<log::Field> span_field(const T& value) const { return field_of(snake_case(key), value); }
    std::optional<std::string> key_name() const { return std::string(key) + (is_optional_v<T> ? "?" : ""); }

private:
    static std::optional<log::Field> field_of(const std::string& name, const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            return log::display(name, std::string_view(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            return log::boolean(name, value);
        } else if constexpr (std::is_integral_v<T>) {
            return log::num(name, value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            // The diagnostic form: Some("1.2.0") or None.
            return log::display(name, std::string_view(value ? "Some(" + debug_quote(*value) + ")" : "None"));
        } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
            return log::display(name, std::string_view(value ? "Some(" + std::to_string(*value) + ")" : "None"));
        } else {
            return std::nullopt;
        }
    }
};

template <class T>
ArgReader<T> arg(std::string_view key) {
    return {key};
}
inline ArgReader<std::string> text(std::string_view key) { return {key}; }
inline ArgReader<std::optional<std::string>> optional_text(std::string_view key) { return {key}; }
inline ArgReader<bool> boolean(std::string_view key) { return {key}; }
inline ArgReader<std::int32_t> i32(std::string_view key) { return {key}; }
inline ArgReader<std::optional<std::uint32_t>> optional_u32(std::string_view key) { return {key}; }
inline ArgReader<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) { return {key}; }

// A page channel: "__CHANNEL__:<id>".
struct ChannelReader {
    std::string_view key;
    using value_type = ChannelRef;
    std::expected<ChannelRef, std::string> read(const InvokeCall& call) const;
    std::optional<log::Field> span_field(const ChannelRef&) const { return std::nullopt; }
    std::optional<std::string> key_name() const { return std::string(key); }
};
inline ChannelReader channel(std::string_view key) { return {key}; }

// A page channel the page may leave out (absent or null): the channel then takes nothing.
struct OptionalChannelReader {
    std::string_view key;
    using value_type = ChannelRef;
    std::expected<ChannelRef, std::string> read(const InvokeCall& call) const;
    std::optional<log::Field> span_field(const ChannelRef&) const { return std::nullopt; }
    std::optional<std::string> key_name() const { return std::string(key) + "?"; }
};
inline OptionalChannelReader optional_channel(std::string_view key) { return {key}; }

// A registered state object, by type; `name` is the parameter's name in the table.
template <class T>
struct StateReader {
    std::string_view name;
    using value_type = std::shared_ptr<T>;
    std::expected<std::shared_ptr<T>, std::string> read(const InvokeCall& call) const {
        std::shared_ptr<T> v = call.app ? call.app->state().template get<T>() : nullptr;
        if (!v) {
            return std::unexpected(fmt::format(
                "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                name, call.command));
        }
        return v;
    }
    std::optional<log::Field> span_field(const std::shared_ptr<T>&) const { return std::nullopt; }
    std::optional<std::string> key_name() const { return std::nullopt; }
};
template <class T>
StateReader<T> state(std::string_view name) {
    return {name};
}

// The application handle (opener, exit, channels).
struct AppReader {
    using value_type = std::shared_ptr<AppHandle>;
    std::expected<std::shared_ptr<AppHandle>, std::string> read(const InvokeCall& call) const {
        if (!call.app) return std::unexpected(std::string("the application handle is not available"));
        return call.app;
    }
    std::optional<log::Field> span_field(const std::shared_ptr<AppHandle>&) const { return std::nullopt; }
    std::optional<std::string> key_name() const { return std::nullopt; }
};
inline AppReader app() { return {}; }

// ---- answering ----------------------------------------------------------------------------

template <class T>
OrderedJson answer_value(const T& value) {
    if constexpr (std::is_same_v<T, OrderedJson>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return OrderedJson(value);
    } else {
        return json::to_json(value);
    }
}

template <class R>
void answer(InvokeCall& call, R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (requires { typename T::error_type; }) {
        if (!result) {
            call.reject(result.error().to_json());
        } else if constexpr (std::is_void_v<typename T::value_type>) {
            call.resolve(OrderedJson(nullptr));
        } else {
            call.resolve(answer_value(*result));
        }
    } else {
        call.resolve(answer_value(result));
    }
}

// Reads every parameter in order; the first that cannot be taken rejects the call. A call that
// only lists its keys stops here.
template <class... Readers>
std::optional<std::tuple<typename Readers::value_type...>> read_all(InvokeCall& call, const Readers&... readers) {
    if (call.list_keys) {
        (
            [&] {
                if (auto k = readers.key_name()) call.list_keys->push_back(std::move(*k));
            }(),
            ...);
        return std::nullopt;
    }
    std::tuple<typename Readers::value_type...> values{};
    std::optional<std::string> rejection;
    auto one = [&](const auto& reader, auto& slot) {
        if (rejection) return;
        auto r = reader.read(call);
        if (!r) {
            rejection = std::move(r).error();
            return;
        }
        slot = std::move(*r);
    };
    std::tuple<const Readers&...> rs(readers...);
    [&]<std::size_t... I>(std::index_sequence<I...>) { (one(std::get<I>(rs), std::get<I>(values)), ...); }(
        std::index_sequence_for<Readers...>{});
    if (rejection) {
        call.reject(OrderedJson(*rejection));
        return std::nullopt;
    }
    return values;
}

// The span fields of the readers' values, in order, for the arguments that have one.
template <class... Readers>
std::vector<log::Field> default_span_fields(const std::tuple<Readers...>& readers,
                                            const std::tuple<typename Readers::value_type...>& values) {
    std::vector<log::Field> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (auto f = std::get<I>(readers).span_field(std::get<I>(values))) out.push_back(std::move(*f));
            }(),
            ...);
    }(std::index_sequence_for<Readers...>{});
    return out;
}

// Runs a command: parameters, span, body, answer. `fields` maps the values to the span's
// fields (same parameters as the body).
template <class Fields, class Body, class... Readers>
void run_with(InvokeCall call, std::string_view target, Fields&& fields, Body&& body, Readers... readers) {
    auto values = read_all(call, readers...);
    if (!values) return;
    std::vector<log::Field> span_fields = std::apply(fields, *values);
    log::Span span(log::Level::Info, target, call.command, std::move(span_fields));
    answer(call, std::apply(body, std::move(*values)));
}

// Runs a command whose span records the arguments listed in `span_keys` (camelCase keys).
template <class Body, class... Readers>
void run_fields(InvokeCall call, std::string_view target, std::initializer_list<std::string_view> span_keys,
                Body&& body, Readers... readers) {
    auto values = read_all(call, readers...);
    if (!values) return;
    std::vector<log::Field> all = default_span_fields(std::tuple<Readers...>(readers...), *values);
    std::vector<log::Field> chosen;
    for (auto key : span_keys) {
        const std::string name = snake_case(key);
        for (auto& f : all) {
            if (f.name == name) chosen.push_back(f);
        }
    }
    log::Span span(log::Level::Info, target, call.command, std::move(chosen));
    answer(call, std::apply(body, std::move(*values)));
}

// Runs a command whose span records every plain argument (texts, flags, numbers, optional
// texts); state objects, channels and records are never recorded.
template <class Body, class... Readers>
void run(InvokeCall call, std::string_view target, Body&& body, Readers... readers) {
    auto values = read_all(call, readers...);
    if (!values) return;
    log::Span span(log::Level::Info, target, call.command,
                   default_span_fields(std::tuple<Readers...>(readers...), *values));
    answer(call, std::apply(body, std::move(*values)));
}

// A span with no fields.
inline constexpr auto no_fields = [](const auto&...) { return std::vector<log::Field>{}; };

}  // namespace qh::cmd
