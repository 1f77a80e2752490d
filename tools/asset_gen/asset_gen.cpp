// Build step: turns every file of the built page into the embedded-asset source (Brotli
// streams, the lookup index and the script digests) and the window icon into RGBA bytes.
//
//   qh_asset_gen --dist DIR --icon PNG --out FILE.cpp
//
// The output is rewritten only when its content changes, so an unchanged page costs no rebuild.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/assets.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "qh_asset_gen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_script(const std::string& path) {
    const auto ext = lower(fs::path(path).extension().string());
    return ext == ".js" || ext == ".mjs";
}

BrotliEncoderMode mode_for(const std::string& path) {
    const auto ext = lower(fs::path(path).extension().string());
    if (ext == ".ttf" || ext == ".otf" || ext == ".woff" || ext == ".woff2") return BROTLI_MODE_FONT;
    if (ext == ".html" || ext == ".js" || ext == ".mjs" || ext == ".css" || ext == ".svg" || ext == ".json")
        return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

std::string compress(const std::string& data, BrotliEncoderMode mode) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// A C++ string literal of arbitrary bytes; three-digit octal escapes never run on into a
// following digit, unlike hex escapes.
std::string literal(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + bytes.size() / 16 + 4);
    out += '"';
    size_t col = 0;
    for (unsigned char c : bytes) {
        if (col == 64) {
            out += "\"\n\"";
            col = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
        ++col;
    }
    out += '"';
    return out;
}

std::string quote(const std::string& text) { return literal(text); }

// RGBA 32 x 32 from a PNG; a drawn badge when the icon file does not exist yet.
std::vector<unsigned char> icon_rgba(const fs::path& png) {
    std::vector<unsigned char> rgba(32 * 32 * 4, 0);
    if (!png.empty() && fs::exists(png)) {
        GError* error = nullptr;
        GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(png.c_str(), 32, 32, FALSE, &error);
        if (!pb) die("cannot read icon " + png.string() + ": " + (error ? error->message : "?"));
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
        g_object_unref(pb);
        if (gdk_pixbuf_get_width(with_alpha) != 32 || gdk_pixbuf_get_height(with_alpha) != 32)
            die("icon is not 32 x 32 after scaling");
        const int stride = gdk_pixbuf_get_rowstride(with_alpha);
        const guchar* px = gdk_pixbuf_read_pixels(with_alpha);
        for (int y = 0; y < 32; ++y) std::copy_n(px + y * stride, 32 * 4, rgba.begin() + y * 32 * 4);
        g_object_unref(with_alpha);
        return rgba;
    }
    // Dark-blue round badge with a gold ring, on transparent ground.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const double dx = x - 15.5, dy = y - 15.5, d = dx * dx + dy * dy;
            unsigned char* p = &rgba[(y * 32 + x) * 4];
            if (d <= 15.5 * 15.5) {
                const bool ring = d >= 11.0 * 11.0 && d <= 13.5 * 13.5;
                const bool core = d <= 5.0 * 5.0;
                p[0] = ring || core ? 0xd4 : 0x12;
                p[1] = ring || core ? 0xa5 : 0x23;
                p[2] = ring || core ? 0x37 : 0x4a;
                p[3] = 0xff;
            }
        }
    }
    return rgba;
}

struct Asset {
    std::string path;  // "/assets/x.js"
    std::string stored;
    size_t decoded_size = 0;
    std::string digest;  // scripts only
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dist, icon, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dist") dist = argv[i + 1];
        else if (flag == "--icon") icon = argv[i + 1];
        else if (flag == "--out") out = argv[i + 1];
        else die("unknown flag " + flag);
    }
    if (dist.empty() || out.empty()) die("usage: --dist DIR --icon PNG --out FILE");
    if (!fs::is_directory(dist)) die("no page build at " + dist.string());
    if (!fs::is_regular_file(dist / "index.html")) die("the page build has no index.html: " + dist.string());

    std::vector<Asset> assets;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dist).generic_string();
        Asset a;
        a.path = "/" + rel;
        const std::string bytes = read_file(e.path());
        a.decoded_size = bytes.size();
        a.stored = compress(bytes, mode_for(a.path));
        if (is_script(a.path)) a.digest = "'sha256-" + sha256_base64(bytes) + "'";
        assets.push_back(std::move(a));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& l, const Asset& r) { return l.path < r.path; });

    // Perfect hash: the smallest table (from n slots up) and seed without a collision.
    const size_t n = assets.size();
    std::vector<uint32_t> slots;
    uint32_t seed = 0;
    bool found = false;
    for (size_t size = std::max<size_t>(n, 1); !found && size <= 8 * n + 8; ++size) {
        for (seed = 0; seed < 100000 && !found; ++seed) {
            slots.assign(size, 0);
            found = true;
            for (size_t i = 0; i < n; ++i) {
                auto& slot = slots[qh::asset_path_hash(assets[i].path, seed) % size];
                if (slot) {
                    found = false;
                    break;
                }
                slot = static_cast<uint32_t>(i + 1);
            }
            if (found) break;
        }
    }
    if (!found) die("no perfect hash found");

    std::vector<std::string> digests;
    {
        std::vector<const Asset*> scripts;
        for (const auto& a : assets)
            if (!a.digest.empty()) scripts.push_back(&a);
        std::sort(scripts.begin(), scripts.end(), [](const Asset* l, const Asset* r) {
            const auto ln = lower(fs::path(l->path).filename().string());
            const auto rn = lower(fs::path(r->path).filename().string());
            return ln != rn ? ln < rn : l->path < r->path;
        });
        for (const auto* s : scripts) digests.push_back(s->digest);
    }

    std::ostringstream src;
    src << "// Generated by qh_asset_gen from the page build; do not edit.\n"
        << "#include \"app/assets.hpp\"\n\nnamespace qh {\nnamespace {\n\n";
    for (size_t i = 0; i < n; ++i) {
        src << "// " << assets[i].path << ": " << assets[i].decoded_size << " bytes, stored "
            << assets[i].stored.size() << "\n";
        src << "constexpr char kData" << i << "[] =\n" << literal(assets[i].stored) << ";\n\n";
    }
    src << "constexpr AssetEntry kEntries[] = {\n";
    for (size_t i = 0; i < n; ++i)
        src << "    {" << quote(assets[i].path) << ", {kData" << i << ", " << assets[i].stored.size() << "}},\n";
    src << "};\n\nconstexpr std::uint32_t kIndex[] = {";
    for (size_t i = 0; i < slots.size(); ++i) src << (i ? ", " : "") << slots[i];
    src << "};\n\n";
    src << "constexpr std::string_view kScriptDigests[] = {\n";
    for (const auto& d : digests) src << "    " << quote(d) << ",\n";
    if (digests.empty()) src << "    \"\",\n";
    src << "};\n\n";
    const auto rgba = icon_rgba(icon);
    src << "constexpr std::uint8_t kIcon[] = {";
    for (size_t i = 0; i < rgba.size(); ++i) src << (i % 24 == 0 ? "\n    " : " ") << unsigned(rgba[i]) << ",";
    src << "\n};\n\n}  // namespace\n\n";
    src << "EmbeddedAssets embedded_assets() {\n"
        << "    return EmbeddedAssets{kEntries, kIndex, " << seed << "u, std::span<const std::string_view>(kScriptDigests, "
        << digests.size() << ")};\n}\n\n"
        << "std::span<const std::uint8_t> embedded_window_icon() { return kIcon; }\n\n"
        << "std::string_view embedded_assets_source_dir() { return " << quote(fs::absolute(dist).lexically_normal().string())
        << "; }\n\n}  // namespace qh\n";

    const std::string text = src.str();
    std::error_code ec;
    if (fs::exists(out, ec) && read_file(out) == text) return 0;
    fs::create_directories(out.parent_path(), ec);
    const fs::path tmp = out.string() + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << text;
        if (!o) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
    return 0;
}
