/*
 * Builds the rejection texts for command arguments and reads page channels. Both channel readers
 * first take the argument as text through ArgReader, so a missing key, a wrong type or a recorded
 * fault is reported as for other arguments.
 */
#include "command/args.hpp"

#include <cctype>

namespace qh::cmd {

std::string snake_case(std::string_view key) {
    std::string out;
    for (char c : key) {
        // Each capital gets its own underscore: "serverId" gives "server_id", "someID" gives
        // "some_i_d".
        if (std::isupper(static_cast<unsigned char>(c))) {
            out.push_back('_');
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view key, std::string_view command) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::expected<ChannelRef, std::string> ChannelReader::read(const InvokeCall& call) const {
    auto text = ArgReader<std::string>{key}.read(call);
    if (!text) return std::unexpected(std::move(text).error());
    const std::string_view v = *text;
    if (v.starts_with(kChannelPrefix)) {
        const std::string_view digits = v.substr(kChannelPrefix.size());
        ChannelId id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // The whole remainder must be a number that fits ChannelId: "7" gives 7, while "7x" stops
        // early and "4294967296" is out of range.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
            std::isdigit(static_cast<unsigned char>(digits.front()))) {
            return ChannelRef(call.app, id);
        }
    }
    return std::unexpected(
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", v, kChannelPrefix));
}

std::expected<ChannelRef, std::string> OptionalChannelReader::read(const InvokeCall& call) const {
    auto given = ArgReader<std::optional<std::string>>{key}.read(call);
    if (!given) return std::unexpected(std::move(given).error());
    // A default ChannelRef holds no application, so its send returns false without queuing
    // anything.
    if (!*given) return ChannelRef();
    return ChannelReader{key}.read(call);
}

}  // namespace qh::cmd
