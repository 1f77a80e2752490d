// A number given to a developer tool's option: the whole text or nothing. A bad value ends the
// tool with its name, the option and the text, and exit 2, as an unknown option does.
#pragma once

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace qh::tools {

template <class T>
T number_option(std::string_view tool, std::string_view option, const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        std::cerr << tool << ": " << option << " wants " << (ec == std::errc::result_out_of_range ? "a smaller " : "a ")
                  << "number, got \"" << text << "\"\n";
        std::exit(2);
    }
    return value;
}

}  // namespace qh::tools
