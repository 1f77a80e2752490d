#include "archive/index_size.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/test_dir.hpp"
#include "unit/archive/zip_builder.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::read_file;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

// Bytes that do not compress, so that an archive is as long as its files.
std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The remote archive: every range asked for, answered from `bytes`.
struct Host {
    std::string bytes;
    bool ranges = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    RangeFetch fetch() {
        return [this](std::uint64_t first, std::uint64_t length) -> Result<std::optional<std::string>> {
            asked.emplace_back(first, length);
            if (!ranges) return std::optional<std::string>{};
            return std::optional<std::string>(bytes.substr(first, length));
        };
    }
};

struct Made {
    std::string bytes;
    std::uint64_t files = 0;  // what its files hold together
};

Made made_by(const fs::path& archive, std::uint64_t files) { return {read_file(archive), files}; }

// A tree of a large file, a small one, an empty one and a folder, packed by an archiver.
std::uint64_t fill(const TempDir& t, std::size_t large) {
    write_file(t / "src/bin/game.exe", noise(large, 1));
    write_file(t / "src/data/readme.txt", std::string(5000, 'r'));
    write_file(t / "src/data/empty.txt", "");
    fs::create_directories(t / "src/empty");
    return large + 5000;
}

Made with_tool(const TempDir& t, const std::string& name, const std::string& command, std::size_t large) {
    fs::remove_all(t / "src");
    const std::uint64_t files = fill(t, large);
    const fs::path out = t / name;
    fs::remove(out);
    EXPECT_EQ(qh::testing::run("cd '" + (t / "src").string() + "' && " + command + " '" + out.string() + "' . >/dev/null 2>&1"), 0)
        << command;
    return made_by(out, files);
}

}  // namespace

// The index alone tells the sizes, from the archive's tail (and a 7z's first 32 bytes): one
// range of the tail for a zip whose directory lies there, one more for a directory longer
// than the tail, one more for a 7z's start header; the bulk of a large archive is never asked for.
TEST(UnpackedSizeFromIndex, ZipAndSevenZipFromTheirTails) {
    ASSERT_EQ(qh::testing::run("command -v 7zz >/dev/null && command -v zip >/dev/null"), 0)
        << "7zz or zip is missing (scripts/deps.sh installs them)";
    TempDir t;
    constexpr std::uint64_t MiB = 1 << 20;
    // A directory of 20,000 entries is longer than the one range of the tail.
    std::vector<qh::testing::ZipItem> many{{.name = "bin/game.exe", .data = noise(5 * MiB, 4)}};
    std::uint64_t many_bytes = 5 * MiB;
    for (int i = 0; i < 20000; ++i) {
        many.push_back({.name = fmt::format("data/a-rather-long-folder-name/file-{:05}.bin", i), .data = std::string(i % 7, 'x')});
        many_bytes += i % 7;
    }
    qh::testing::write_zip(t / "many.zip", many);
    struct Case {
        const char* what;
        Made archive;
        std::size_t fetches;
    };
    const Case cases[] = {
        {"a small stored zip", with_tool(t, "small.zip", "zip -q -0 -r", 100000), 1},
        {"a stored zip longer than the tail", with_tool(t, "large.zip", "zip -q -0 -r", 3 * MiB), 1},
        {"a zip with Zip64 records", with_tool(t, "z64.zip", "zip -q -fz -r", 3 * MiB), 1},
        {"a zip whose directory is longer than the tail", made_by(t / "many.zip", many_bytes), 2},
        {"a 7z with an encoded header", with_tool(t, "enc.7z", "7zz a -t7z -bso0 -bsp0 -mx=1", 3 * MiB), 2},
        {"a 7z with a plain header", with_tool(t, "plain.7z", "7zz a -t7z -bso0 -bsp0 -mx=0 -mhc=off", 3 * MiB), 2},
        // Shorter than the tail: the one range is the whole archive.
        {"a small solid 7z", with_tool(t, "solid.7z", "7zz a -t7z -bso0 -bsp0 -ms=on -mx=5", 200000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.archive.bytes.empty());
        Host host{c.archive.bytes};
        auto r = unpacked_size_from_index(host.bytes.size(), host.fetch());
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, c.archive.files);
        EXPECT_EQ(host.asked.size(), c.fetches);
        std::uint64_t asked = 0;
        for (const auto& [first, length] : host.asked) asked += length;
        // Nothing of the bulk: past the tail only what the index itself takes.
        if (host.bytes.size() > 2 * MiB) {
            EXPECT_LT(asked, host.bytes.size() / 2);
            if (c.fetches == 1) {
                EXPECT_LE(asked, MiB);
            }
        }
    }
}

// Without ranges, or from bytes that are no archive the reader knows, the size is not known
// and the caller's own checks stand; a failed fetch is the failure.
TEST(UnpackedSizeFromIndex, UnknownWithoutRangesOrAnIndexAndFailedFetchesFail) {
    TempDir t;
    qh::testing::write_zip(t / "a.zip", {{.name = "a.bin", .data = noise(300000, 2)}});
    {
        Host host{read_file(t / "a.zip"), false};
        auto r = unpacked_size_from_index(host.bytes.size(), host.fetch());
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(host.asked.size(), 1u);
    }
    for (const std::size_t n : {std::size_t{10}, std::size_t{3} << 20}) {
        SCOPED_TRACE(n);
        Host host{noise(n, 3)};
        auto r = unpacked_size_from_index(host.bytes.size(), host.fetch());
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_LE(host.asked.size(), 2u);
    }
    {
        RangeFetch broken = [](std::uint64_t, std::uint64_t) -> Result<std::optional<std::string>> {
            return fail(LauncherError::http("connection refused"));
        };
        auto r = unpacked_size_from_index(300000, broken);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    }
}
