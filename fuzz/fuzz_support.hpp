// Small helpers the fuzz targets share.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qh::fuzz {

inline std::string_view text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A check that must hold for every input: a failure is a finding, so it aborts.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// A folder of its own for one process, emptied for each input.
class Scratch {
public:
    Scratch() {
        root_ = std::filesystem::temp_directory_path() / ("qh-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    void reset() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(e.path(), ec);
    }
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const auto p = root_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace qh::fuzz
