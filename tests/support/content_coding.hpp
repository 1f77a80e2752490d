// Bodies in the HTTP content codings, as a host with pre-compressed files serves them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace qh::testing {

// "gzip" or "deflate" (the zlib format, as HTTP names it), "br" or "zstd".
inline std::string encode_content(std::string_view coding, std::string_view body) {
    std::string out;
    if (coding == "gzip" || coding == "deflate") {
        z_stream z{};
        // Window bits of 15 give the full 32 KiB window in a zlib wrapper; adding 16, hence 31,
        // makes zlib write a gzip header and trailer instead.
        if (deflateInit2(&z, 9, Z_DEFLATED, coding == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        // Asked after deflateInit2, since the bound depends on the stream's settings and wrapper;
        // with that much room a single Z_FINISH call can end the stream.
        out.resize(deflateBound(&z, body.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        z.avail_in = static_cast<uInt>(body.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        // Thrown only after deflateEnd, so that a failure does not leak the stream's state.
        if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    } else if (coding == "br") {
        // n goes in as the buffer's capacity and comes back as the encoded length, which the last
        // resize cuts to.
        std::size_t n = BrotliEncoderMaxCompressedSize(body.size());
        out.resize(n);
        if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                   reinterpret_cast<const uint8_t*>(body.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
            throw std::runtime_error("brotli");
        out.resize(n);
    } else if (coding == "zstd") {
        out.resize(ZSTD_compressBound(body.size()));
        const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 9);
        // The result is either a length or an error code, so it is tested before it is used as a
        // size.
        if (ZSTD_isError(n)) throw std::runtime_error("zstd");
        out.resize(n);
    } else {
        throw std::invalid_argument(std::string(coding));
    }
    return out;
}

}  // namespace qh::testing
