// Writing a zip archive as a stream of entries (minizip over our own file handle): deflate
// at level 6, every entry dated 1980-01-01 00:00:00, no encryption, no zip64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace qh {

// Without zip64 an entry's sizes must fit 32 bits; this leaves room for deflate's worst-case
// growth of incompressible data.
inline constexpr std::uint64_t kMaxZipEntryBytes = 0xFFFFFFFFull - (0xFFFFFFFFull / 16384 + 1) * 5 - 65536;

class ZipWriter {
public:
    // Creates the file (it must not exist yet, and a link there is not followed), mode 0600.
    // Failure: Io.
    static Result<ZipWriter> create(const std::filesystem::path& path);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Ends the entry in progress, if any, and starts the next. Zip when the writer refuses,
    // Io when the file cannot be written.
    Status start_entry(std::string_view name);
    // An entry whose data the caller compresses itself: raw deflate (or nothing, for a folder
    // or an empty file stored as such), handed over with write_raw and closed with its
    // uncompressed size and CRC-32. Sizes as write's.
    Status start_raw_entry(std::string_view name, bool deflated);
    Status write_raw(std::string_view compressed);
    Status finish_raw_entry(std::uint64_t size, std::uint32_t crc32);
    // Appends to the current entry. Io on a write failure, and when the entry would outgrow
    // what a zip without zip64 can hold.
    Status write(std::string_view bytes);
    // The central directory and the end record, then the file is closed. Zip or Io.
    Status finish();
    // Stops without writing anything more and closes the file (the caller removes it).
    void abandon();

    struct State;

private:
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qh
