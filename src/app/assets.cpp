/*
 * Looks up embedded page files by URL path and decodes their Brotli streams. A lookup hashes the
 * path with the record's seed, reads one index slot and confirms the path before the stored bytes
 * go to the decoder. Listing the entries and the script digests reads the same record without
 * decoding anything.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

namespace qh {

std::optional<std::string> brotli_decode(std::string_view stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    size_t avail_in = stored.size();
    // This value only lets the loop start. The whole input is offered at once, so a truncated
    // stream ends the loop asking for more input and counts as a failure.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t chunk[65536];
        uint8_t* next_out = chunk;
        size_t avail_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
    }
    // Trailing bytes after the end of the stream make it as corrupt as a short one.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

const AssetEntry* AssetProvider::find(std::string_view path) const {
    std::string key;
    if (!path.starts_with('/')) {
        key = "/";
        key += path;
        // The view now points into key, which is declared outside this block so that it lives
        // until the final comparison.
        path = key;
    }
    if (assets_.index.empty()) return nullptr;
    const std::uint32_t slot = assets_.index[asset_path_hash(path, assets_.seed) % assets_.index.size()];
    // Slot 3 means entries[2]; 0 is an empty slot. An unknown path can still hash to a filled
    // slot, hence the comparison below.
    if (slot == 0 || slot > assets_.entries.size()) return nullptr;
    const AssetEntry& entry = assets_.entries[slot - 1];
    return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (!entry) return std::nullopt;
    return brotli_decode(entry->stored);
}

void AssetProvider::iterate(const std::function<void(std::string_view, std::string_view)>& f) const {
    for (const auto& e : assets_.entries) f(e.path, e.stored);
}

std::vector<std::string> AssetProvider::csp_hashes(std::string_view) const {
    return {assets_.script_digests.begin(), assets_.script_digests.end()};
}

}  // namespace qh
