// Writes a folder shaped like a game build for the archive-install benchmark:
//   bench_make_build --out DIR --client PATH [--total-mib N] [--files N]
// About four fifths of the bytes go into a few large packs of 100 to 400 MiB (fewer and
// smaller when the total is small), the rest into many small files of a few KiB to a few
// MiB in nested folders; bin/quillhaven-client is the given client. The bytes are
// deterministic and compress about as well as game assets do: half noise, half runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_make_build: %s\n", what.c_str());
    std::exit(1);
}

class Bytes {
public:
    explicit Bytes(std::uint64_t seed) : x_(seed | 1) {}
    void fill(char* out, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8, pos_ += 8) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 7;
            x_ ^= x_ << 17;
            const std::uint64_t v = (pos_ / 4096) % 2 ? (x_ & 0x0F0F0F0F0F0F0F0FULL) : x_;
            std::memcpy(out + i, &v, 8);
        }
        for (std::size_t i = size & ~std::size_t(7); i < size; ++i) out[i] = 'q';
    }

private:
    std::uint64_t x_;
    std::uint64_t pos_ = 0;
};

void write_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    if (!out) die("cannot write " + p.string());
    Bytes bytes(seed);
    std::vector<char> block(1 << 20);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        bytes.fill(block.data(), n);
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) die("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out, client;
    std::uint64_t total_mib = 2048, files = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--client") client = value();
        else if (a == "--total-mib") total_mib = std::stoull(value());
        else if (a == "--files") files = std::stoull(value());
        else die("unknown option " + a);
    }
    if (out.empty() || client.empty() || files < 3 || total_mib < 1)
        die("usage: bench_make_build --out DIR --client PATH [--total-mib N] [--files N>=3]");
    fs::create_directories(out / "bin");
    fs::copy_file(client, out / "bin" / "quillhaven-client", fs::copy_options::overwrite_existing);

    // Large packs: 100, 250, 400, 175, 325 MiB ... until four fifths of the total are used;
    // below 500 MiB in all, two packs share those four fifths.
    const std::uint64_t mib = 1 << 20;
    const std::uint64_t pack_budget = total_mib * mib / 5 * 4;
    std::vector<std::uint64_t> packs;
    if (total_mib < 500) {
        packs = {pack_budget / 2, pack_budget - pack_budget / 2};
    } else {
        static constexpr std::uint64_t kSizes[] = {100, 250, 400, 175, 325};
        std::uint64_t used = 0;
        for (std::size_t k = 0; used < pack_budget; ++k) {
            const std::uint64_t s = std::min(kSizes[k % 5] * mib, pack_budget - used);
            packs.push_back(s);
            used += s;
        }
    }
    std::uint64_t seed = 1;
    for (std::size_t k = 0; k < packs.size(); ++k)
        write_file(out / "data" / "packs" / ("pack" + std::to_string(k) + ".pak"), packs[k], seed++);

    // Small files: sizes spread over 1 KiB to 4 MiB (most small, a few large), scaled to
    // the rest of the total.
    const std::uint64_t small_count = files > packs.size() + 1 ? files - packs.size() - 1 : 1;
    std::vector<std::uint64_t> weights(small_count);
    std::uint64_t weight_sum = 0;
    for (std::uint64_t i = 0; i < small_count; ++i) {
        weights[i] = std::uint64_t(1) << (10 + (i * 7919) % 13);  // 1 KiB .. 4 MiB
        weight_sum += weights[i];
    }
    const long double scale = static_cast<long double>(total_mib * mib - pack_budget) / weight_sum;
    for (std::uint64_t i = 0; i < small_count; ++i) {
        const fs::path p = out / "data" / ("area" + std::to_string(i % 12)) / ("set" + std::to_string((i / 12) % 16)) /
                           ("asset" + std::to_string(i) + ".bin");
        write_file(p, static_cast<std::uint64_t>(weights[i] * scale), seed++);
    }
    std::printf("%zu packs, %llu small files\n", packs.size(), static_cast<unsigned long long>(small_count));
    return 0;
}
