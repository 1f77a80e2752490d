// The coders of a 7z archive, read from its header before anything is unpacked, so that a
// method the launcher does not support fails plainly instead of being decoded anyway; and
// which folder (solid block) holds each file, so that folders can be decoded side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qh {

struct SevenZipSource {
    virtual ~SevenZipSource() = default;
    virtual std::uint64_t size() const = 0;
    // False when the bytes cannot be read.
    virtual bool read_at(std::uint64_t offset, void* out, std::size_t length) const = 0;
};

struct SevenZipLayout {
    struct Folder {
        std::uint64_t size = 0;            // unpacked bytes
        std::uint64_t decoder_memory = 0;  // about what decoding it holds, mostly its dictionary
    };
    struct File {
        bool has_stream = false;
        std::size_t folder = 0;  // with a stream only
        std::uint64_t size = 0;
    };
    std::vector<Folder> folders;
    std::vector<File> files;  // in header order, the order the reader lists entries in
};

// Fails with the text for "7z extract: {}" on an unsupported method or coder, encryption,
// or a damaged or truncated header. Otherwise the layout, or none where the rest of the
// header cannot be read here (the reader may still manage it, one entry after another).
std::expected<std::optional<SevenZipLayout>, std::string> read_7z_layout(const SevenZipSource& archive);

}  // namespace qh
