/*
 * Computes SHA-256 digests over OpenSSL's EVP context, for bytes fed by hand and for files. Both
 * file functions read block by block into `Sha256::update`, so memory use does not grow with the
 * file. One feeds an exact byte count into the caller's running hasher; the other hashes to the
 * end of the file with a hasher of its own and returns the hex text.
 */
#include "net/sha256.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/fd.hpp"

namespace qh {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) program_fault("SHA-256 unavailable");
}

// A move leaves `ctx_` null, so it is checked before its context is freed.
Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(ctx_->md);
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

void Sha256::reset() { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High four bits first, so the byte 0x3f becomes "3" and then "f".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    // A finalised EVP context takes no more data until it is initialised again.
    reset();
    return out;
}

// On failure the blocks already read stay in `hasher`, so its state is then a partial one.
Status sha256_update_from_file(Sha256& hasher, const std::filesystem::path& path, std::uint64_t length) {
    auto fd = platform::open_for_read(path);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    platform::advise_sequential(fd->get());
    std::vector<char> buf(kReadBlock);
    std::uint64_t left = length;
    while (left > 0) {
        // Never reads past `length`: for 1,500,000 bytes the first request is 1,048,576 and, if
        // filled, the second 451,424.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        const auto n = platform::read_some(fd->get(), buf.data(), want);
        if (!n) return fail(LauncherError::io_errno(n.error()));
        if (*n == 0) return fail(LauncherError::io_message("unexpected end of file"));
        hasher.update({buf.data(), *n});
        left -= *n;
    }
    return {};
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    std::vector<char> buf(kReadBlock);
    return sha256_file(path, buf);
}

Result<std::string> sha256_file(const std::filesystem::path& path, std::vector<char>& buf) {
    // Opened without blocking and refused unless it is a regular file: a FIFO or a device at
    // the path can never hang the caller.
    auto fd = platform::open_for_read_nonblocking(path);
    if (!fd) return fail(LauncherError::io_errno(fd.error()));
    // Asked of the open descriptor, not the path, so the file checked is the one read.
    const auto st = platform::fd_status(fd->get());
    if (!st) return fail(LauncherError::io_errno(st.error()));
    if (st->kind != platform::FileKind::Regular)
        return fail(LauncherError::io_message(fmt::format("{} is not a regular file", path.string())));
    platform::advise_sequential(fd->get());
    Sha256 hasher;
    // With an empty buffer a zero-byte read would pass for the end of the file.
    if (buf.empty()) buf.resize(kReadBlock);
    for (;;) {
        const auto n = platform::read_some(fd->get(), buf.data(), buf.size());
        if (!n) return fail(LauncherError::io_errno(n.error()));
        if (*n == 0) break;
        hasher.update({buf.data(), *n});
    }
    return hasher.finish_hex();
}

}  // namespace qh
