// The page's files, embedded at build time as Brotli streams, and the provider that serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct AssetEntry {
    std::string_view path;    // absolute URL path, "/index.html"
    std::string_view stored;  // one Brotli stream
};

// The embedded-asset record: the table, its lookup index and the script digests.
struct EmbeddedAssets {
    std::span<const AssetEntry> entries;  // stored order
    // Perfect-hash index: slot -> entry position + 1, 0 for an empty slot.
    std::span<const std::uint32_t> index;
    std::uint32_t seed = 0;
    // "'sha256-<base64>'" of every script, ordered by file name.
    std::span<const std::string_view> script_digests;
};

// FNV-1a with a seed; the generator and the run-time lookup share it.
constexpr std::uint32_t asset_path_hash(std::string_view path, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : path) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Lookup and decoding over an EmbeddedAssets record. Every get decodes afresh.
class AssetProvider {
public:
    AssetProvider() = default;
    explicit AssetProvider(EmbeddedAssets assets) : assets_(assets) {}

    // Decoded bytes of the entry whose path equals `path` ("index.html" is looked up as
    // "/index.html"); nothing when absent or when its stream does not decode.
    std::optional<std::string> get(std::string_view path) const;
    // The stored entry for `path`, without decoding.
    const AssetEntry* find(std::string_view path) const;
    // Every entry with its stored bytes, in stored order.
    void iterate(const std::function<void(std::string_view path, std::string_view stored)>& f) const;
    // The script digests, then the document's own (none are recorded).
    std::vector<std::string> csp_hashes(std::string_view html_path) const;
    void setup() const {}
    const EmbeddedAssets& record() const { return assets_; }

private:
    EmbeddedAssets assets_;
};

// Decodes one Brotli stream; nothing on a corrupt or truncated stream.
std::optional<std::string> brotli_decode(std::string_view stored);

// The record generated from the built page (one generated source per build).
EmbeddedAssets embedded_assets();
// The 32 x 32 default window icon, RGBA rows top to bottom (4,096 bytes).
std::span<const std::uint8_t> embedded_window_icon();
// The folder the embedded files were taken from, for checks against the page build.
std::string_view embedded_assets_source_dir();

}  // namespace qh
