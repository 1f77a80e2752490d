#include "proc/pid_sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "paths/paths.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("install::sweep");

// Reads the whole file; none on any failure. Non-blocking open: a FIFO must not stall start-up.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Decodes one UTF-8 scalar at s[i]; 0 length when the bytes there are not one.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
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

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

void sweep_pid_files(const std::filesystem::path& root, const ProcessProbe& probe) {
    std::error_code ec;
    std::filesystem::directory_iterator it(running_dir(root), ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path path = it->path();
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
