/*
 * Walks the header of a 7z archive far enough to list its compression coders, and turns away an
 * archive that uses one outside a fixed list, without unpacking any file data. check_7z_methods
 * checks the 32-byte signature header, loads the header it points to and, while that header is
 * itself packed, unpacks it through decode_header and starts again. Reader is the cursor over the
 * loaded bytes, and read_streams and read_folder use it to fill Streams for either check_coders or
 * decode_header. Parsing is strictly sequential, so a field must be consumed even when its value
 * is not kept.
 */
#include "install/sevenz_methods.hpp"

#include <lzma.h>
#include <zlib.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qh {
namespace {

using Bytes = std::vector<unsigned char>;
using Check = std::expected<void, std::string>;

// Limits the stored header, the packed header and its unpacked size alike, so that sizes claimed
// by a file cannot allocate more than 64 MiB per buffer.
constexpr std::uint64_t kMaxHeader = 64ull << 20;  // far above any real archive's listing
// Counts passes over a header, the plain one included: three packed layers around a plain header
// are accepted, a fourth ends in an error.
constexpr int kMaxHeaderNesting = 4;

enum Id : unsigned char {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kEncodedHeader = 0x17,
};

struct Coder {
    Bytes id;
    std::uint64_t in = 1, out = 1;
    Bytes props;
};

// Coders chained by bind pairs. The pairs are range-checked while reading but not kept, so nothing
// after read_folder knows how the coders connect.
struct Folder {
    std::vector<Coder> coders;
    std::vector<std::uint64_t> unpack_sizes;  // one per coder output
};

struct Streams {
    // Relative to the end of the 32-byte signature header, which decode_header adds back.
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
};

// Ids are compared whole, length included: 03 alone is Delta, while 03 01 01 is LZMA, so a shared
// first byte does not matter.
struct Method {
    Bytes id;
    const char* name;
};

// What the launcher decodes: Copy, LZMA, LZMA2, PPMd, BZip2, and the Delta and branch filters.
const std::vector<Method>& supported() {
    static const std::vector<Method> m = {
        {{0x00}, "Copy"},
        {{0x03, 0x01, 0x01}, "LZMA"},
        {{0x21}, "LZMA2"},
        {{0x03, 0x04, 0x01}, "PPMd"},
        {{0x04, 0x02, 0x02}, "BZip2"},
        {{0x03}, "Delta"},
        {{0x03, 0x03, 0x01, 0x03}, "BCJ x86"},
        {{0x03, 0x03, 0x02, 0x05}, "BCJ PowerPC"},
        {{0x03, 0x03, 0x04, 0x01}, "BCJ IA-64"},
        {{0x03, 0x03, 0x05, 0x01}, "BCJ ARM"},
        {{0x03, 0x03, 0x07, 0x01}, "BCJ ARM Thumb"},
        {{0x03, 0x03, 0x08, 0x05}, "BCJ SPARC"},
        {{0x0A}, "ARM64"},
        {{0x0B}, "RISC-V"},
    };
    return m;
}

// Names for the refusals users are likely to meet.
const char* known_unsupported(const Bytes& id) {
    static const std::vector<Method> m = {
        {{0x04, 0x01, 0x08}, "Deflate"},       {{0x04, 0x01, 0x09}, "Deflate64"},
        {{0x03, 0x03, 0x01, 0x1B}, "BCJ2"},    {{0x06, 0xF1, 0x07, 0x01}, "AES-256"},
    };
    for (const auto& k : m)
        if (k.id == id) return k.name;
    return nullptr;
}

std::string hex(const Bytes& id) {
    std::string out;
    for (unsigned char b : id) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out.empty() ? "none" : out;
}

// Forward-only cursor. A read that fails may already have moved pos_, so a false result ends the
// parse; the callers here give up rather than try another reading.
class Reader {
public:
    explicit Reader(const Bytes& b) : b_(b) {}
    bool byte(unsigned char& v) {
        if (pos_ >= b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    // The count of leading one bits in the first byte gives the number of bytes that follow, low
    // byte first; the first byte's remaining bits are the top of the value. For 81 02, bit 0x80 is
    // set, so 02 becomes the low byte; bit 0x40 is clear, so 0x81 & 0x3F = 1 is shifted by 8,
    // giving 0x102 = 258.
    bool number(std::uint64_t& v) {
        unsigned char first = 0;
        if (!byte(first)) return false;
        unsigned char mask = 0x80;
        v = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                v |= static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i);
                return true;
            }
            unsigned char next = 0;
            if (!byte(next)) return false;
            v |= static_cast<std::uint64_t>(next) << (8 * i);
            mask >>= 1;
        }
        return true;
    }
    bool bytes(std::size_t n, Bytes& out) {
        // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
        // huge n.
        if (n > b_.size() - pos_) return false;
        out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > b_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    std::size_t left() const { return b_.size() - pos_; }

private:
    // Borrowed: the buffer must stay alive and unchanged while the Reader is used.
    // check_7z_methods replaces its buffer between passes and makes a new Reader each time.
    const Bytes& b_;
    std::size_t pos_ = 0;
};

std::unexpected<std::string> damaged(std::string_view what) {
    return std::unexpected(fmt::format("damaged archive: {}", what));
}

// A count that cannot exceed the bytes left, so hostile counts cannot make huge vectors.
bool count(Reader& r, std::uint64_t& n) { return r.number(n) && n <= r.left(); }

// Digests: an all-defined byte, else a bit field, then four bytes per defined digest.
bool skip_digests(Reader& r, std::uint64_t n) {
    unsigned char all = 0;
    if (!r.byte(all)) return false;
    std::uint64_t defined = n;
    if (!all) {
        defined = 0;
        unsigned char bits = 0, mask = 0;
        // Bits run from the high end of each byte, and a new byte is fetched when the mask has
        // shifted out to 0. For n = 10 two bytes are read, the last six bits of the second being
        // ignored.
        for (std::uint64_t i = 0; i < n; ++i) {
            if (mask == 0) {
                if (!r.byte(bits)) return false;
                mask = 0x80;
            }
            if (bits & mask) ++defined;
            mask >>= 1;
        }
    }
    return defined <= r.left() / 4 && r.skip(defined * 4);
}

Check read_folder(Reader& r, Folder& f) {
    std::uint64_t n = 0;
    if (!count(r, n) || n == 0 || n > 64) return damaged("bad coder count");
    std::uint64_t total_in = 0, total_out = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        unsigned char flag = 0;
        // The low four bits are the id's length, 0x10 announces stream counts and 0x20 announces
        // properties; the top two bits must be clear. A flag of 0x23 means three id bytes, then
        // properties.
        if (!r.byte(flag) || (flag & 0xC0)) return damaged("bad coder record");
        Coder c;
        if (!r.bytes(flag & 0x0F, c.id)) return damaged("bad coder record");
        if (flag & 0x10) {
            if (!r.number(c.in) || !r.number(c.out) || c.in > 64 || c.out > 64) return damaged("bad coder streams");
        }
        if (flag & 0x20) {
            std::uint64_t size = 0;
            if (!count(r, size) || !r.bytes(static_cast<std::size_t>(size), c.props)) return damaged("bad coder properties");
        }
        total_in += c.in;
        total_out += c.out;
        f.coders.push_back(std::move(c));
    }
    if (total_out == 0) return damaged("folder without output");
    // All outputs but one feed another coder's input, so there are total_out - 1 pairs; the one
    // left over is the folder's result.
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        std::uint64_t in = 0, out = 0;
        if (!r.number(in) || !r.number(out) || in >= total_in || out >= total_out) return damaged("bad bind pair");
    }
    if (total_in < total_out - 1) return damaged("bad stream count");
    // Inputs not bound to an output are fed from packed streams. Seven inputs and four outputs
    // leave 7 - 3 = 4, and their four indexes follow; with a single packed stream the format
    // stores no index, so reading one would eat the next field.
    const std::uint64_t packed = total_in - (total_out - 1);
    if (packed > 1) {
        for (std::uint64_t i = 0; i < packed; ++i) {
            std::uint64_t idx = 0;
            if (!r.number(idx)) return damaged("bad packed stream index");
        }
    }
    // Only makes room: the sizes are stored after the last folder, so read_streams fills them in a
    // second pass.
    f.unpack_sizes.resize(static_cast<std::size_t>(total_out));
    return {};
}

Check read_streams(Reader& r, Streams& s) {
    unsigned char id = 0;
    if (!r.byte(id)) return damaged("truncated streams info");
    if (id == kPackInfo) {
        std::uint64_t n = 0;
        if (!r.number(s.pack_pos) || !count(r, n)) return damaged("bad pack info");
        for (;;) {
            if (!r.byte(id)) return damaged("truncated pack info");
            if (id == kEnd) break;
            if (id == kSize) {
                s.pack_sizes.resize(static_cast<std::size_t>(n));
                for (auto& size : s.pack_sizes)
                    if (!r.number(size)) return damaged("bad pack size");
            } else if (id == kCrc) {
                if (!skip_digests(r, n)) return damaged("bad pack digests");
            } else {
                return damaged("unknown pack info property");
            }
        }
        // Past the pack info's end tag, id takes the next record's tag, so the test below works
        // whether or not pack info was present.
        if (!r.byte(id)) return damaged("truncated streams info");
    }
    if (id == kUnpackInfo) {
        if (!r.byte(id) || id != kFolder) return damaged("bad unpack info");
        std::uint64_t n = 0;
        unsigned char external = 0;
        if (!count(r, n) || !r.byte(external)) return damaged("bad folder count");
        if (external) return damaged("folders stored elsewhere are not supported");
        s.folders.resize(static_cast<std::size_t>(n));
        for (auto& f : s.folders)
            if (auto ok = read_folder(r, f); !ok) return ok;
        if (!r.byte(id) || id != kCodersUnpackSize) return damaged("bad unpack sizes");
        for (auto& f : s.folders)
            for (auto& size : f.unpack_sizes)
                if (!r.number(size)) return damaged("bad unpack size");
        for (;;) {
            if (!r.byte(id)) return damaged("truncated unpack info");
            if (id == kEnd) break;
            if (id == kCrc) {
                if (!skip_digests(r, n)) return damaged("bad folder digests");
            } else {
                return damaged("unknown unpack info property");
            }
        }
    }
    // Sub-streams say how folders split into files; nothing there names a coder.
    return {};
}

Check check_coders(const Streams& s) {
    for (const auto& f : s.folders) {
        for (const auto& c : f.coders) {
            // Encryption is tested before the stream counts and the list so that it gets its own
            // message whatever the shape of the coder.
            if (c.id == Bytes{0x06, 0xF1, 0x07, 0x01}) return std::unexpected(std::string("unsupported encryption (no password is given)"));
            if (c.in != 1 || c.out != 1) {
                const char* name = known_unsupported(c.id);
                return std::unexpected(fmt::format("unsupported compression method {} ({}): a coder with several streams",
                                                   name ? name : "with several streams", hex(c.id)));
            }
            bool ok = false;
            for (const auto& m : supported()) ok = ok || m.id == c.id;
            if (!ok) {
                const char* name = known_unsupported(c.id);
                return std::unexpected(name ? fmt::format("unsupported compression method {} ({})", name, hex(c.id))
                                            : fmt::format("unsupported compression method {}", hex(c.id)));
            }
        }
    }
    return {};
}

// Decodes the packed header of an encoded header: LZMA or LZMA2, behind at most a few filters
// that liblzma knows, as the archivers write it.
std::expected<Bytes, std::string> decode_header(const SevenZipSource& src, const Streams& s) {
    if (s.folders.size() != 1 || s.pack_sizes.size() != 1) return damaged("unexpected encoded header layout");
    const Folder& f = s.folders[0];
    std::vector<lzma_filter> filters;
    for (const auto& c : f.coders) {
        if (c.in != 1 || c.out != 1) return std::unexpected(std::string("unsupported compression method of the archive header"));
        lzma_filter flt{};
        if (c.id == Bytes{0x03, 0x01, 0x01}) flt.id = LZMA_FILTER_LZMA1;
        else if (c.id == Bytes{0x21}) flt.id = LZMA_FILTER_LZMA2;
        else if (c.id == Bytes{0x03, 0x03, 0x01, 0x03}) flt.id = LZMA_FILTER_X86;
        else if (c.id == Bytes{0x03}) flt.id = LZMA_FILTER_DELTA;
        else if (c.id == Bytes{0x06, 0xF1, 0x07, 0x01}) return std::unexpected(std::string("unsupported encryption (no password is given)"));
        else return std::unexpected(fmt::format("unsupported compression method of the archive header ({})", hex(c.id)));
        filters.push_back(flt);
    }
    if (filters.size() > 3) return std::unexpected(std::string("unsupported compression method of the archive header"));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const auto& props = f.coders[i].props;
        if (lzma_properties_decode(&filters[i], nullptr, props.data(), props.size()) != LZMA_OK) {
            // liblzma allocated the options with malloc, since no allocator was passed;
            // free_options does not exist yet, so those of the earlier filters are released by
            // hand.
            for (std::size_t k = 0; k < i; ++k) free(filters[k].options);
            return damaged("bad header coder properties");
        }
    }
    // lzma_raw_decoder finds the end of the filter array by this entry. Its null options make the
    // later free a no-op.
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    struct Free {
        std::vector<lzma_filter>& f;
        ~Free() {
            for (auto& x : f) free(x.options);
        }
    } free_options{filters};

    const std::uint64_t out_size = f.unpack_sizes.front();
    const std::uint64_t pack_size = s.pack_sizes[0];
    const std::uint64_t at = 32 + s.pack_pos;
    if (out_size > kMaxHeader || pack_size > kMaxHeader) return damaged("header too large");
    if (at > src.size() || src.size() - at < pack_size) return damaged("truncated (its header lies beyond the end of the file)");
    Bytes in(static_cast<std::size_t>(pack_size));
    if (!src.read_at(at, in.data(), in.size())) return damaged("header cannot be read");
    Bytes out(static_cast<std::size_t>(out_size));
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&z, filters.data()) != LZMA_OK) return damaged("bad header coder properties");
    z.next_in = in.data();
    z.avail_in = in.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    lzma_ret ret = LZMA_OK;
    // All input is present from the start, hence LZMA_FINISH. The loop stops when the output is
    // full, when the decoder returns anything but LZMA_OK, or when a call moves neither counter,
    // which would otherwise repeat forever.
    while (z.avail_out > 0 && ret == LZMA_OK) {
        const std::size_t before_in = z.avail_in, before_out = z.avail_out;
        ret = lzma_code(&z, LZMA_FINISH);
        if (ret == LZMA_OK && z.avail_in == before_in && z.avail_out == before_out) break;
    }
    lzma_end(&z);
    // Success is judged by a full output buffer and not by ret: a raw LZMA stream may lack an end
    // marker, so LZMA_STREAM_END cannot be relied on.
    if (z.avail_out != 0) return damaged("header does not decode");
    return out;
}

}  // namespace

std::expected<void, std::string> check_7z_methods(const SevenZipSource& src) {
    unsigned char sig[32];
    if (src.size() < sizeof sig || !src.read_at(0, sig, sizeof sig)) return damaged("truncated (no signature header)");
    // Little-endian read of n bytes from sig: the loop runs from the last byte down, so bytes 01
    // 02 give 0x0201 = 513.
    auto le = [&](int at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | sig[at + i];
        return v;
    };
    // The checksum at 8 covers the 20 bytes from 12 on: the header's offset, its size and its own
    // CRC, which are used below.
    if (crc32(0, sig + 12, 20) != le(8, 4)) return damaged("signature header CRC mismatch");
    const std::uint64_t offset = le(12, 8), size = le(20, 8);
    if (size == 0) return {};  // an empty archive
    // Each subtraction is covered by the test before it; adding offset and size instead could wrap
    // past 64 bits and let a bad pair through.
    if (offset > src.size() - 32 || size > src.size() - 32 - offset)
        return damaged("truncated (its header lies beyond the end of the file)");
    if (size > kMaxHeader) return damaged("header too large");
    Bytes header(static_cast<std::size_t>(size));
    if (!src.read_at(32 + offset, header.data(), header.size())) return damaged("header cannot be read");
    if (crc32(0, header.data(), static_cast<uInt>(header.size())) != le(28, 4)) return damaged("header CRC mismatch");

    for (int depth = 0; depth < kMaxHeaderNesting; ++depth) {
        Reader r(header);
        unsigned char id = 0;
        if (!r.byte(id)) return damaged("empty header");
        if (id == kEncodedHeader) {
            Streams s;
            if (auto ok = read_streams(r, s); !ok) return ok;
            auto decoded = decode_header(src, s);
            if (!decoded) return std::unexpected(std::move(decoded).error());
            header = std::move(*decoded);
            continue;
        }
        if (id != kHeader) return damaged("unknown header type");
        if (!r.byte(id)) return damaged("truncated header");
        if (id == kArchiveProperties) {
            for (;;) {
                unsigned char type = 0;
                std::uint64_t n = 0;
                if (!r.byte(type)) return damaged("truncated archive properties");
                if (type == 0) break;
                if (!r.number(n) || !r.skip(n)) return damaged("bad archive properties");
            }
            if (!r.byte(id)) return damaged("truncated header");
        }
        // Nothing writes these (the reader refuses them too), and they would hide the main
        // streams from this check.
        if (id == kAdditionalStreamsInfo) return damaged("additional streams are not supported");
        if (id == kMainStreamsInfo) {
            Streams s;
            if (auto ok = read_streams(r, s); !ok) return ok;
            return check_coders(s);
        }
        return {};  // no packed streams: only empty files and folders
    }
    return damaged("headers nested too deeply");
}

}  // namespace qh
