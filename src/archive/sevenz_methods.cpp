#include "archive/sevenz_methods.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qh {
namespace {

using Bytes = std::vector<unsigned char>;
using Check = std::expected<void, LayoutRefusal>;

constexpr std::uint64_t kMaxHeader = 64ull << 20;  // far above any real archive's listing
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
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEncodedHeader = 0x17,
};

struct Coder {
    Bytes id;
    std::uint64_t in = 1, out = 1;
    Bytes props;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<std::uint64_t> unpack_sizes;  // one per coder output
    std::vector<std::uint64_t> bound_outputs;  // coder outputs that feed another coder
    std::optional<std::uint32_t> digest;
    // The folder's own output: the one coder output no other coder reads.
    std::uint64_t size() const {
        for (std::size_t i = 0; i < unpack_sizes.size(); ++i)
            if (std::find(bound_outputs.begin(), bound_outputs.end(), i) == bound_outputs.end()) return unpack_sizes[i];
        return 0;
    }
};

struct Streams {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    // An id read past the unpack info that belongs to what follows it.
    std::optional<unsigned char> pending;
};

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

class Reader {
public:
    explicit Reader(const Bytes& b) : b_(b) {}
    bool byte(unsigned char& v) {
        if (pos_ >= b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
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
    const Bytes& b_;
    std::size_t pos_ = 0;
};

std::unexpected<LayoutRefusal> damaged(std::string_view what) {
    return std::unexpected(LayoutRefusal{fmt::format("damaged archive: {}", what), ErrorCause::DamagedArchive});
}

std::unexpected<LayoutRefusal> unsupported(std::string text) {
    return std::unexpected(LayoutRefusal{std::move(text), ErrorCause::UnsupportedArchive});
}

std::unexpected<std::string> stream_damaged(std::string_view what) {
    return std::unexpected(fmt::format("damaged archive: {}", what));
}

// A count that cannot exceed the bytes left, so hostile counts cannot make huge vectors.
bool count(Reader& r, std::uint64_t& n) { return r.number(n) && n <= r.left(); }

using Digests = std::vector<std::optional<std::uint32_t>>;

// Digests: an all-defined byte, else a bit field, then four bytes per defined digest.
bool read_digests(Reader& r, std::uint64_t n, Digests* out = nullptr) {
    unsigned char all = 0;
    if (!r.byte(all)) return false;
    if (n > r.left() * 8 + 8) return false;
    std::vector<bool> defined(static_cast<std::size_t>(n), all != 0);
    std::uint64_t count = all ? n : 0;
    if (!all) {
        unsigned char bits = 0, mask = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (mask == 0) {
                if (!r.byte(bits)) return false;
                mask = 0x80;
            }
            if (bits & mask) {
                ++count;
                defined[static_cast<std::size_t>(i)] = true;
            }
            mask >>= 1;
        }
    }
    if (count > r.left() / 4) return false;
    if (out) out->assign(static_cast<std::size_t>(n), std::nullopt);
    for (std::size_t i = 0; i < defined.size(); ++i) {
        if (!defined[i]) continue;
        Bytes b;
        if (!r.bytes(4, b)) return false;
        if (out) (*out)[i] = static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) | (std::uint32_t(b[3]) << 24);
    }
    return true;
}

bool skip_digests(Reader& r, std::uint64_t n) { return read_digests(r, n); }

Check read_folder(Reader& r, Folder& f) {
    std::uint64_t n = 0;
    if (!count(r, n) || n == 0 || n > 64) return damaged("bad coder count");
    std::uint64_t total_in = 0, total_out = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        unsigned char flag = 0;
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
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        std::uint64_t in = 0, out = 0;
        if (!r.number(in) || !r.number(out) || in >= total_in || out >= total_out) return damaged("bad bind pair");
        f.bound_outputs.push_back(out);
    }
    if (total_in < total_out - 1) return damaged("bad stream count");
    const std::uint64_t packed = total_in - (total_out - 1);
    if (packed > 1) {
        for (std::uint64_t i = 0; i < packed; ++i) {
            std::uint64_t idx = 0;
            if (!r.number(idx)) return damaged("bad packed stream index");
        }
    }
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
        if (!r.byte(id)) return damaged("truncated streams info");
    }
    if (id != kUnpackInfo) s.pending = id;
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
                Digests digests;
                if (!read_digests(r, n, &digests)) return damaged("bad folder digests");
                for (std::size_t i = 0; i < s.folders.size(); ++i) s.folders[i].digest = digests[i];
            } else {
                return damaged("unknown unpack info property");
            }
        }
    }
    // Sub-streams say how folders split into files; nothing there names a coder.
    return {};
}

// What follows the unpack info: how each folder splits into files, up to the end of the
// streams info. False where it cannot be read, which only costs the side-by-side decoding.
bool read_substreams(Reader& r, const Streams& s, std::vector<std::vector<std::uint64_t>>& sizes,
                     std::vector<Digests>& digests) {
    unsigned char id = 0;
    if (s.pending) id = *s.pending;
    else if (!r.byte(id)) return false;
    std::vector<std::uint64_t> counts(s.folders.size(), 1);
    if (id == kSubStreamsInfo) {
        if (!r.byte(id)) return false;
        if (id == kNumUnpackStream) {
            for (auto& c : counts)
                if (!count(r, c)) return false;
            if (!r.byte(id)) return false;
        }
        sizes.assign(s.folders.size(), {});
        for (std::size_t f = 0; f < s.folders.size(); ++f) {
            if (counts[f] == 0) continue;
            if (counts[f] > 1 && id != kSize) return false;
            std::uint64_t sum = 0;
            for (std::uint64_t j = 1; j < counts[f]; ++j) {
                std::uint64_t size = 0;
                if (!r.number(size) || sum + size < sum) return false;
                sum += size;
                sizes[f].push_back(size);
            }
            if (sum > s.folders[f].size()) return false;
            sizes[f].push_back(s.folders[f].size() - sum);
        }
        if (id == kSize && !r.byte(id)) return false;
        digests.assign(s.folders.size(), {});
        for (std::size_t f = 0; f < s.folders.size(); ++f) {
            digests[f].assign(static_cast<std::size_t>(counts[f]), std::nullopt);
            if (counts[f] == 1) digests[f][0] = s.folders[f].digest;
        }
        while (id != kEnd) {
            if (id == kCrc) {
                std::uint64_t unknown = 0;
                for (std::size_t f = 0; f < s.folders.size(); ++f)
                    if (counts[f] != 1 || !s.folders[f].digest) unknown += counts[f];
                Digests read;
                if (!read_digests(r, unknown, &read)) return false;
                std::size_t k = 0;
                for (std::size_t f = 0; f < s.folders.size(); ++f)
                    if (counts[f] != 1 || !s.folders[f].digest)
                        for (auto& d : digests[f]) d = read[k++];
            } else {
                std::uint64_t size = 0;
                if (!r.number(size) || !r.skip(size)) return false;
            }
            if (!r.byte(id)) return false;
        }
        if (!r.byte(id)) return false;
    } else {
        sizes.assign(s.folders.size(), {});
        digests.assign(s.folders.size(), {});
        for (std::size_t f = 0; f < s.folders.size(); ++f) {
            sizes[f].push_back(s.folders[f].size());
            digests[f].push_back(s.folders[f].digest);
        }
    }
    return id == kEnd;
}

// The files' list up to its end: how many there are, and which have no data stream.
bool read_files(Reader& r, std::vector<bool>& empty_stream) {
    std::uint64_t n = 0;
    if (!r.number(n) || n > r.left() * 8 + 8) return false;
    empty_stream.assign(static_cast<std::size_t>(n), false);
    for (;;) {
        std::uint64_t type = 0, size = 0;
        if (!r.number(type)) return false;
        if (type == kEnd) return true;
        if (!r.number(size) || size > r.left()) return false;
        if (type == kEmptyStream) {
            Bytes bits;
            if (size < (n + 7) / 8 || !r.bytes(static_cast<std::size_t>(size), bits)) return false;
            for (std::size_t i = 0; i < n; ++i) empty_stream[i] = (bits[i / 8] >> (7 - i % 8)) & 1;
        } else if (!r.skip(size)) {
            return false;
        }
    }
}

constexpr std::uint64_t kUnknownMemory = UINT64_MAX;

// What decoding a folder holds in memory, mostly its dictionary.
std::uint64_t decoder_memory(const Folder& f) {
    std::uint64_t total = 0;
    for (const auto& c : f.coders) {
        const auto le32 = [&](std::size_t at) {
            std::uint64_t v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | c.props[at + static_cast<std::size_t>(i)];
            return v;
        };
        std::uint64_t m = 0;
        if (c.id == Bytes{0x03, 0x01, 0x01} || c.id == Bytes{0x03, 0x04, 0x01}) {  // LZMA, PPMd
            if (c.props.size() < 5) return kUnknownMemory;
            m = le32(1);
        } else if (c.id == Bytes{0x21}) {  // LZMA2
            if (c.props.size() < 1 || c.props[0] > 40) return kUnknownMemory;
            const unsigned p = c.props[0];
            m = p == 40 ? 0xFFFFFFFFull : (std::uint64_t(2) | (p & 1)) << (p / 2 + 11);
        } else if (c.id == Bytes{0x04, 0x02, 0x02}) {  // BZip2
            m = 8ull << 20;
        } else {
            m = 64ull << 10;  // Copy and the filters keep a small window
        }
        total += m;
    }
    return total;
}

// Files take the folders' streams in order; folders without streams are passed over.
std::optional<SevenZipLayout> map_files(const Streams& s, const std::vector<std::vector<std::uint64_t>>& sizes,
                                        const std::vector<Digests>& digests, const std::vector<bool>& empty_stream) {
    SevenZipLayout layout;
    std::uint64_t packed_at = 32 + s.pack_pos;
    for (std::size_t i = 0; i < s.folders.size(); ++i) {
        const Folder& f = s.folders[i];
        SevenZipLayout::Folder out{f.size(), decoder_memory(f)};
        // One packed stream per folder: coders with several streams were refused before.
        if (s.pack_sizes.size() == s.folders.size()) {
            out.packed_offset = packed_at;
            out.packed_size = s.pack_sizes[i];
            if (packed_at + out.packed_size < packed_at) return std::nullopt;
            packed_at += out.packed_size;
            if (f.coders.size() == 1 && f.coders[0].id == Bytes{0x21} && f.coders[0].props.size() == 1)
                out.lzma2_props = f.coders[0].props[0];
        }
        layout.folders.push_back(out);
    }
    std::size_t folder = 0, stream = 0;
    std::uint64_t offset = 0;
    for (bool empty : empty_stream) {
        SevenZipLayout::File file;
        if (!empty) {
            while (folder < sizes.size() && stream >= sizes[folder].size()) {
                ++folder;
                stream = 0;
                offset = 0;
            }
            if (folder >= sizes.size()) return std::nullopt;
            file.has_stream = true;
            file.folder = folder;
            file.offset = offset;
            file.size = sizes[folder][stream];
            if (folder < digests.size() && stream < digests[folder].size()) file.crc = digests[folder][stream];
            offset += file.size;
            ++stream;
        }
        layout.files.push_back(file);
    }
    while (folder < sizes.size() && stream >= sizes[folder].size()) {
        ++folder;
        stream = 0;
    }
    if (folder < sizes.size()) return std::nullopt;  // streams no file takes
    return layout;
}

Check check_coders(const Streams& s) {
    for (const auto& f : s.folders) {
        for (const auto& c : f.coders) {
            if (c.id == Bytes{0x06, 0xF1, 0x07, 0x01}) return unsupported(std::string("unsupported encryption (no password is given)"));
            if (c.in != 1 || c.out != 1) {
                const char* name = known_unsupported(c.id);
                return unsupported(fmt::format("unsupported compression method {} ({}): a coder with several streams",
                                                   name ? name : "with several streams", hex(c.id)));
            }
            bool ok = false;
            for (const auto& m : supported()) ok = ok || m.id == c.id;
            if (!ok) {
                const char* name = known_unsupported(c.id);
                return unsupported(name ? fmt::format("unsupported compression method {} ({})", name, hex(c.id))
                                            : fmt::format("unsupported compression method {}", hex(c.id)));
            }
        }
    }
    return {};
}

// Decodes the packed header of an encoded header: LZMA or LZMA2, behind at most a few filters
// that liblzma knows, as the archivers write it.
std::expected<Bytes, LayoutRefusal> decode_header(const SevenZipSource& src, const Streams& s) {
    if (s.folders.size() != 1 || s.pack_sizes.size() != 1) return damaged("unexpected encoded header layout");
    const Folder& f = s.folders[0];
    std::vector<lzma_filter> filters;
    for (const auto& c : f.coders) {
        if (c.in != 1 || c.out != 1) return unsupported(std::string("unsupported compression method of the archive header"));
        lzma_filter flt{};
        if (c.id == Bytes{0x03, 0x01, 0x01}) flt.id = LZMA_FILTER_LZMA1;
        else if (c.id == Bytes{0x21}) flt.id = LZMA_FILTER_LZMA2;
        else if (c.id == Bytes{0x03, 0x03, 0x01, 0x03}) flt.id = LZMA_FILTER_X86;
        else if (c.id == Bytes{0x03}) flt.id = LZMA_FILTER_DELTA;
        else if (c.id == Bytes{0x06, 0xF1, 0x07, 0x01}) return unsupported(std::string("unsupported encryption (no password is given)"));
        else return unsupported(fmt::format("unsupported compression method of the archive header ({})", hex(c.id)));
        filters.push_back(flt);
    }
    if (filters.size() > 3) return unsupported(std::string("unsupported compression method of the archive header"));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const auto& props = f.coders[i].props;
        if (lzma_properties_decode(&filters[i], nullptr, props.data(), props.size()) != LZMA_OK) {
            for (std::size_t k = 0; k < i; ++k) free(filters[k].options);
            return damaged("bad header coder properties");
        }
    }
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
    while (z.avail_out > 0 && ret == LZMA_OK) {
        const std::size_t before_in = z.avail_in, before_out = z.avail_out;
        ret = lzma_code(&z, LZMA_FINISH);
        if (ret == LZMA_OK && z.avail_in == before_in && z.avail_out == before_out) break;
    }
    lzma_end(&z);
    if (z.avail_out != 0) return damaged("header does not decode");
    return out;
}

}  // namespace

std::expected<std::vector<Lzma2Run>, std::string> lzma2_runs(const SevenZipSource& src, std::uint64_t offset,
                                                              std::uint64_t packed_size, std::uint64_t unpacked_size) {
    if (offset > src.size() || packed_size > src.size() - offset) return stream_damaged("LZMA2 stream beyond the end of the file");
    std::vector<Lzma2Run> runs;
    std::uint64_t at = 0, out = 0;
    bool props_set = false;
    for (;;) {
        if (at >= packed_size) return stream_damaged("LZMA2 stream without its end marker");
        unsigned char h[6];
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(6, packed_size - at));
        if (!src.read_at(offset + at, h, want)) return stream_damaged("LZMA2 chunk header cannot be read");
        const unsigned c = h[0];
        if (c == 0x00) {
            if (out != unpacked_size) return stream_damaged("LZMA2 stream ends before its size");
            if (!runs.empty()) runs.back().packed_size = at - (runs.back().packed_offset - offset);
            return runs;
        }
        std::uint64_t header = 0, unpacked = 0, packed = 0;
        bool reset = false;
        if (c == 0x01 || c == 0x02) {
            header = 3;
            if (want < header) return stream_damaged("LZMA2 chunk past the end of its stream");
            unpacked = packed = ((std::uint64_t(h[1]) << 8) | h[2]) + 1;
            reset = c == 0x01;
        } else if (c >= 0x80) {
            const unsigned resets = (c >> 5) & 3;
            header = resets >= 2 ? 6 : 5;
            if (want < header) return stream_damaged("LZMA2 chunk past the end of its stream");
            unpacked = ((std::uint64_t(c & 0x1F) << 16) | (std::uint64_t(h[1]) << 8) | h[2]) + 1;
            packed = ((std::uint64_t(h[3]) << 8) | h[4]) + 1;
            reset = resets == 3;
            // Every LZMA chunk after a dictionary reset must set its properties first.
            if (resets >= 2) props_set = true;
            else if (!props_set) return stream_damaged("LZMA2 chunk without properties");
        } else {
            return stream_damaged(fmt::format("bad LZMA2 control byte {:02X}", c));
        }
        if (runs.empty() && !reset) return stream_damaged("LZMA2 stream does not start with a dictionary reset");
        if (packed > packed_size - at - header) return stream_damaged("LZMA2 chunk past the end of its stream");
        if (unpacked > unpacked_size - out) return stream_damaged("LZMA2 stream longer than its size");
        if (reset) {
            if (c == 0x01) props_set = false;
            if (!runs.empty()) runs.back().packed_size = at - (runs.back().packed_offset - offset);
            runs.push_back({offset + at, 0, out, 0});
        }
        runs.back().unpacked_size += unpacked;
        at += header + packed;
        out += unpacked;
    }
}

std::expected<std::optional<SevenZipLayout>, LayoutRefusal> read_7z_layout(const SevenZipSource& src) {
    unsigned char sig[32];
    if (src.size() < sizeof sig || !src.read_at(0, sig, sizeof sig)) return damaged("truncated (no signature header)");
    auto le = [&](int at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | sig[at + i];
        return v;
    };
    if (crc32(0, sig + 12, 20) != le(8, 4)) return damaged("signature header CRC mismatch");
    const std::uint64_t offset = le(12, 8), size = le(20, 8);
    if (size == 0) return SevenZipLayout{};  // an empty archive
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
            if (auto ok = read_streams(r, s); !ok) return std::unexpected(std::move(ok).error());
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
        Streams s;
        std::vector<std::vector<std::uint64_t>> sizes;
        std::vector<Digests> digests;
        bool readable = true;
        if (id == kMainStreamsInfo) {
            if (auto ok = read_streams(r, s); !ok) return std::unexpected(std::move(ok).error());
            if (auto ok = check_coders(s); !ok) return std::unexpected(std::move(ok).error());
            readable = read_substreams(r, s, sizes, digests) && r.byte(id);
        }
        // Without packed streams there are only empty files and folders.
        std::vector<bool> empty_stream;
        if (!readable) return std::nullopt;
        if (id == kEnd) return map_files(s, sizes, digests, empty_stream);
        if (id != kFilesInfo || !read_files(r, empty_stream)) return std::nullopt;
        return map_files(s, sizes, digests, empty_stream);
    }
    return damaged("headers nested too deeply");
}

}  // namespace qh
