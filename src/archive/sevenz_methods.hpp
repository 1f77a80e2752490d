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

#include "base/error.hpp"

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
        std::uint64_t packed_offset = 0;   // in the archive file
        std::uint64_t packed_size = 0;
        // The dictionary byte of a folder that is one LZMA2 coder and nothing else.
        std::optional<unsigned char> lzma2_props;
    };
    struct File {
        bool has_stream = false;
        std::size_t folder = 0;   // with a stream only
        std::uint64_t offset = 0;  // where its bytes start in the folder's output
        std::uint64_t size = 0;
        std::optional<std::uint32_t> crc;
    };
    std::vector<Folder> folders;
    std::vector<File> files;  // in header order, the order the reader lists entries in
};

// Why the layout reader refused an archive: the text for "7z extract: {}", and whether the
// archive is damaged or in a form the readers do not decode.
struct LayoutRefusal {
    std::string text;
    ErrorCause cause = ErrorCause::DamagedArchive;
};

// Fails on an unsupported method or coder, encryption, or a damaged or truncated header.
// Otherwise the layout, or none where the rest of the header cannot be read here (the reader
// may still manage it, one entry after another).
std::expected<std::optional<SevenZipLayout>, LayoutRefusal> read_7z_layout(const SevenZipSource& archive);

// A stretch of an LZMA2 stream that starts with a dictionary reset and ends before the next
// one: it decodes on its own, with nothing from before it.
struct Lzma2Run {
    std::uint64_t packed_offset = 0;  // in the archive file
    std::uint64_t packed_size = 0;    // its chunks, without an end marker
    std::uint64_t unpacked_offset = 0;  // in the stream's output
    std::uint64_t unpacked_size = 0;
};

// The runs of the LZMA2 stream at `offset`, found from the chunk headers alone. Fails with a
// text when the headers do not describe a whole stream of exactly `unpacked_size` bytes
// within `packed_size` (a bad control byte, a chunk past the end, a stream that does not
// start with a dictionary reset or lacks its end marker).
std::expected<std::vector<Lzma2Run>, std::string> lzma2_runs(const SevenZipSource& archive, std::uint64_t offset,
                                                              std::uint64_t packed_size, std::uint64_t unpacked_size);

}  // namespace qh
