// A small asset table built at test time, so the serving rules run over known files.
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app/assets.hpp"

namespace qh::test {

// Compresses the given files and builds a hash index over their paths in which no two share a
// slot. record() then returns the entries, the index and the seed together.
class AssetFixture {
public:
    // Each pair is (path, content); content "<corrupt>" stores a stream that does not decode.
    explicit AssetFixture(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [path, content] : files) {
            paths_.push_back(path);
            stored_.push_back(content == "<corrupt>" ? std::string("\x1b\xff\xff\xff garbage", 12) : compress(content));
        }
        for (size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], stored_[i]});
        // Tries 1000 seeds per table size, starting with one slot per file and growing by one slot
        // until no two paths collide. Paths must be distinct, since equal ones collide under any
        // seed.
        for (std::uint32_t size = entries_.size();; ++size) {
            for (seed_ = 0; seed_ < 1000; ++seed_) {
                index_.assign(size, 0);
                bool ok = true;
                for (size_t i = 0; i < entries_.size() && ok; ++i) {
                    // Slots hold the entry's position plus one, so that zero can mean free.
                    auto& slot = index_[asset_path_hash(entries_[i].path, seed_) % size];
                    ok = slot == 0;
                    slot = static_cast<std::uint32_t>(i + 1);
                }
                if (ok) return;
            }
        }
    }
    EmbeddedAssets record() const { return EmbeddedAssets{entries_, index_, seed_, {}}; }

    static std::string compress(const std::string& data) {
        // Goes in as the room available and comes back as the number of bytes written, hence the
        // resize afterwards.
        size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
        std::string out(size, '\0');
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }

private:
    std::deque<std::string> paths_, stored_;
    std::vector<AssetEntry> entries_;
    std::vector<std::uint32_t> index_;
    // The seed index_ was built with; a lookup has to hash with the same one.
    std::uint32_t seed_ = 0;
};

}  // namespace qh::test
