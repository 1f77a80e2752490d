#include "games/pid_sweep.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("install::sweep");

// Reads the whole file; none on any failure. Non-blocking open: a FIFO must not stall start-up.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path, kPidFileCap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}


bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with Unicode white space trimmed from both ends; none when it is not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view s) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) return std::nullopt;
        if (!is_unicode_white_space(cp)) {
            if (begin == std::string_view::npos) begin = i;
            end = i + n;
        }
        i += n;
    }
    if (begin == std::string_view::npos) return std::string_view();
    return s.substr(begin, end - begin);
}

// Decimal digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void remove_file_quietly(const std::filesystem::path& path) { platform::remove_file(path); }

}  // namespace

void sweep_pid_files(const std::filesystem::path& root, const ProcessProbe& probe) {
    for (const std::filesystem::path& path : platform::folder_entries(running_dir(root))) {
        // Exactly "pid" in lower case; a bare ".pid" has no extension at all.
        if (path.extension() != ".pid") continue;

        const auto content = read_small_file(path);
        const auto text = content ? trimmed_utf8(*content) : std::nullopt;
        const auto pid = text ? parse_u32(*text) : std::nullopt;
        if (!pid) {
            remove_file_quietly(path);
            continue;
        }
        // A probe that cannot run proves nothing alive: such a file goes like a dead one.
        if (probe(*pid) == platform::Liveness::Alive) continue;
        remove_file_quietly(path);
        QH_DEBUG(kTarget, fmt::format("startup sweep: removed dead pid file {}", path.string()));
    }
}

}  // namespace qh
