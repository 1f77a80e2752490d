// The coders of a 7z archive, read from its header before anything is unpacked, so that a
// method the launcher does not support fails plainly instead of being decoded anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace qh {

struct SevenZipSource {
    virtual ~SevenZipSource() = default;
    virtual std::uint64_t size() const = 0;
    // False when the bytes cannot be read.
    virtual bool read_at(std::uint64_t offset, void* out, std::size_t length) const = 0;
};

// Success, or the text for "7z extract: {}": an unsupported method or coder, encryption,
// or a damaged or truncated header.
std::expected<void, std::string> check_7z_methods(const SevenZipSource& archive);

}  // namespace qh
