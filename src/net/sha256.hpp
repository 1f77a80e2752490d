// SHA-256 of files and of streams, as 64 lowercase hexadecimal characters.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qh {

// Incremental SHA-256 (OpenSSL EVP, which uses the CPU's SHA instructions).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view bytes);
    // The digest of everything fed so far; the object starts over afterwards.
    std::string finish_hex();
    void reset();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Hex digest of a whole regular file, read in large blocks; Io when it cannot be opened or
// read, or is not a regular file.
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same through the caller's buffer (sized to a large block when empty), for many files.
Result<std::string> sha256_file(const std::filesystem::path& path, std::vector<char>& buffer);

// Feeds the first `length` bytes of a file to `hasher`; Io on failure or a short file.
Status sha256_update_from_file(Sha256& hasher, const std::filesystem::path& path, std::uint64_t length);

}  // namespace qh
