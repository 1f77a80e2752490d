// Reading a package manifest and the install record made from it: straight from the text
// (json::parse, what the launcher does) against through the positioned tree (json::parse_tree).
//   bench_record_read MANIFEST [benchmark flags]   timings of both readers on both records
//   bench_record_read --once direct|tree MANIFEST   one read of the manifest, for peak memory
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_record.hpp"
#include "install/record.hpp"

namespace {

// Loads a manifest, derives an install record from it and serialises that, then times both readers
// over both texts with Google Benchmark. The one-shot mode instead parses once and exits, so the
// process's peak memory covers a single reader. Registered benchmarks hold pointers to the texts,
// which must stay alive until the run ends.
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Direct is fixed at compile time, so choosing the reader costs nothing inside the timed loop.
// Each iteration also destroys its record, and that time is counted.
template <class T, bool Direct>
void read_record(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        auto r = Direct ? qh::json::parse<T>(*text) : qh::json::parse_tree<T>(*text);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(r->files.data());
    }
    // Throughput counts the whole text once per iteration: 10 iterations over 2,000,000 bytes
    // report 20,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--once") == 0) {
        const std::string text = slurp(argv[3]);
        // Any word other than "direct" selects the tree reader.
        const bool direct = std::strcmp(argv[2], "direct") == 0;
        auto r = direct ? qh::json::parse<qh::PackageManifest>(text) : qh::json::parse_tree<qh::PackageManifest>(text);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        std::printf("%zu files\n", r->files.size());
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: bench_record_read MANIFEST [benchmark flags] | --once direct|tree MANIFEST\n");
        return 2;
    }
    static const std::string manifest_text = slurp(argv[1]);
    auto manifest = qh::read_package_manifest(manifest_text);
    if (!manifest) {
        std::fprintf(stderr, "%s: %s\n", argv[1], manifest.error().c_str());
        return 1;
    }
    qh::InstallRecord record;
    record.version = manifest->version;
    record.platform = manifest->platform;
    record.sha256 = "packaged:" + std::to_string(manifest->files.size());
    record.source_url = "https://r.example/" + manifest->version + "/package.json";
    record.client_exe = "Quillhaven.exe";
    // The move empties the manifest's list, so the count used in sha256 above must be taken first.
    record.files = std::move(manifest->files);
    static const std::string record_text = qh::write_install_record(record);

    benchmark::RegisterBenchmark("package_manifest/direct", read_record<qh::PackageManifest, true>, &manifest_text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("package_manifest/tree", read_record<qh::PackageManifest, false>, &manifest_text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("install_record/direct", read_record<qh::InstallRecord, true>, &record_text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("install_record/tree", read_record<qh::InstallRecord, false>, &record_text)
        ->Unit(benchmark::kMillisecond);
    // Drops the manifest path before the library parses its flags: {prog, m.json, --flag} with
    // argc 3 becomes {prog, --flag} with argc 2.
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
