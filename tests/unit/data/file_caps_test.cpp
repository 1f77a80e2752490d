// Every kind of file that the launcher writes and reads back: content of exactly the kind's
// limit passes the writer and is read back by the kind's own reader; one byte more is refused
// by the writer and leaves the file as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/file_caps.hpp"
#include "servers/dedicated.hpp"
#include "data/paths.hpp"
#include "games/pid_sweep.hpp"
#include "install/record.hpp"
#include "release/manifest_cache.hpp"
#include "servers/discovery.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using ::qh::testing::TempDir;

// Binary mode keeps the bytes as they lie on disk, so the result can be compared with what was
// written. A file that cannot be opened gives an empty string, which then fails that comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `text` padded with trailing spaces (white space every reader allows) to `size` bytes.
std::string padded(std::string text, std::size_t size) {
    // resize also shortens: a text longer than `size` would lose its end, and only the reader
    // would notice, since the length would still be right.
    text.resize(size, ' ');
    return text;
}

// One row of the table. `file`, `content` and `reads_back` must agree on the same place and form,
// because the loop writes the content to that path itself and then leaves the reading to the row.
struct Kind {
    const char* name;
    std::size_t cap;
    fs::path (*file)(const fs::path& root);
    std::function<std::string(std::size_t size)> content;  // real content of that size
    // Gets the written content as well, for readers that hand back raw text. Rows whose reader
    // parses ignore it and look for a parsed value instead.
    std::function<bool(const fs::path& root, const std::string& content)> reads_back;
};

TEST(FileCapsTest, EveryKindReadsBackTheLargestWriteAndRefusesMore) {
    const Kind kinds[] = {
        {"manifest cache", kMaxManifestBytes, [](const fs::path& r) { return cached_manifest_path(r); },
         [](std::size_t size) {
             // The padding lands after the closing brace, so the JSON stays whole at any size
             // above its own length.
             return padded(R"({"schema_version":1,"product":{"id":"quillhaven","name":"Quillhaven"},)"
                           R"("generated_at":"2026-01-01T00:00:00Z","versions":[{"version":"1.0.0","channel":"qa",)"
                           R"("released_at":"2026-01-01T00:00:00Z","platforms":{"windows-x86_64":)"
                           R"({"package_manifest":"1.0.0/package.json","client_exe":"bin/game"}}}]})",
                           size);
         },
         [](const fs::path& r, const std::string&) {
             auto m = load_cached_manifest(AppPaths{r}, *Url::parse("https://releases.example/"));
             EXPECT_TRUE(m) << m.error().display();
             return m.has_value();
         }},
        {"manifest tag", kEntityTagFileCap, [](const fs::path& r) { return manifest_etag_path(r); },
         [](std::size_t size) { return "\"" + std::string(size - 2, 't') + "\""; },
         [](const fs::path& r, const std::string& content) {
             // The quotes at both ends mean that trimming has nothing to take away, so the whole
             // text must come back equal.
             return read_trimmed_text(manifest_etag_path(r)) == content;
         }},
        {"pid file", kPidFileCap, [](const fs::path& r) { return running_dir(r) / "1.0.0.pid"; },
         [](std::size_t size) { return padded("4242", size); },
         [](const fs::path& r, const std::string&) {
             // Stays false if the sweep passes over the file without asking about its pid.
             // Answering Alive matters too: the file has to outlast the sweep, as the loop
             // compares it and reads it again after the refused write.
             bool asked = false;
             sweep_pid_files(r, [&](std::uint64_t pid) {
                 asked = pid == 4242;
                 return platform::Liveness::Alive;
             });
             return asked && fs::exists(running_dir(r) / "1.0.0.pid");
         }},
        {"admin token", kAdminTokenFileCap, [](const fs::path& r) { return admin_tokens_dir(r) / "s.token"; },
         [](std::size_t size) { return std::string(size, 'k'); },
         [](const fs::path& r, const std::string& content) {
             auto t = read_admin_token(admin_tokens_dir(r) / "s.token");
             return t && *t == content;
         }},
        {"discovery file", kDiscoveryFileCap, [](const fs::path& r) { return r / "servers" / "s.json"; },
         [](std::size_t size) {
             // The record is dumped once with its name still empty, and the name then fills the
             // rest. If that dump took 300 bytes and 1000 were wanted, the name would get 700
             // letters, each adding one byte as 'n' needs no escape. A `size` below the bare dump
             // would wrap around.
             DiscoveryRecord d{1, "s", "", "0.0.0.0", 27015, 27016, 42, "2026-01-01T00:00:00Z", "1.0.0", 8, true};
             d.name = std::string(size - json::dump_pretty(d).size(), 'n');
             return json::dump_pretty(d);
         },
         [](const fs::path& r, const std::string&) {
             DiscoveryRecords records;
             load_discovery_file(r / "servers" / "s.json", records);
             return records.by_id.contains("s");
         }},
    };
    for (const auto& k : kinds) {
        TempDir tmp;
        const fs::path file = k.file(tmp.path());
        const std::string largest = k.content(k.cap);
        // Guards the test itself: content of another length would no longer probe the limit.
        ASSERT_EQ(largest.size(), k.cap) << k.name;
        ASSERT_TRUE(write_atomic(file, largest, k.cap)) << k.name;
        EXPECT_TRUE(k.reads_back(tmp.path(), largest)) << k.name;

        // The same kind of content, one byte longer, goes to the path that already holds the
        // largest one, so a writer that touched the target before checking the size would be
        // caught below.
        const auto refused = write_atomic(file, k.content(k.cap + 1), k.cap);
        ASSERT_FALSE(refused) << k.name;
        EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << k.name;
        // Bytes are compared because several of the readers look at one parsed value and would
        // miss a change in the padding.
        EXPECT_EQ(slurp(file), largest) << k.name;
        EXPECT_TRUE(k.reads_back(tmp.path(), largest)) << k.name;
    }
}

// The largest real record: a version of a million files, written by the commit and loaded
// by every reader's loader.
TEST(FileCapsTest, TheRecordOfAMillionFileVersionIsWrittenAndLoaded) {
    TempDir tmp;
    InstallRecord r;
    r.version = "9.0.0";
    r.platform = "windows-x86_64";
    r.sha256 = "packaged:1000000";
    r.installed_at = *parse_rfc3339("2026-01-02T03:04:05Z");
    r.source_url = "https://releases.example/9.0.0/package.json";
    r.client_exe = "bin/game";
    r.files.reserve(1'000'000);
    // A full-length string for each file, so that the record gets its real bulk.
    const std::string sha(64, 'e');
    // The path is built from the index: 123456 gives Content/pak-012/set-34/asset-0123456.bin with
    // size 4552. The seven-digit number keeps every path different.
    for (std::size_t i = 0; i < 1'000'000; ++i)
        r.files.push_back({fmt::format("Content/pak-{:03}/set-{:02}/asset-{:07}.bin", i / 10000, i / 100 % 100, i),
                           4096 + i % 1000, sha});
    const fs::path staging = staging_path(tmp.path(), "s");
    // The staging folder stays empty. None of the listed files is created, so the cost of the test
    // lies in the record alone.
    fs::create_directories(staging);
    fs::create_directories(versions_dir(tmp.path()));
    auto committed = commit_install(tmp.path(), r.version, staging, r);
    ASSERT_TRUE(committed) << committed.error().display();
    // Shows that the record is really large. Path (40), hash (64) and size (4) come to 108
    // characters a file, or 108,000,000 in all, against a bound of 104,857,600.
    EXPECT_GT(fs::file_size(install_record_path(tmp.path(), r.version)), std::size_t{100} << 20);

    auto loaded = load_install_record(tmp.path(), r.version);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // Must stop the test on a mismatch, since back() on an empty list is undefined. The last entry
    // is then compared because a record cut short would show there.
    ASSERT_EQ(loaded->record.files.size(), r.files.size());
    EXPECT_EQ(loaded->record.files.back().path, r.files.back().path);
    EXPECT_EQ(loaded->record.files.back().size_bytes, r.files.back().size_bytes);
}

}  // namespace
}  // namespace qh
