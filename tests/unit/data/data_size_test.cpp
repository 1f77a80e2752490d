#include "data/data_size.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

TEST(DataSize, HardLinksCountOnceCopiesTwiceLinksAndPipesNothing) {
    TempDir t;
    const fs::path root = t.path();
    write_file(root / "store/ab/abcd", std::string(1000, 's'));
    fs::create_directories(root / "versions/1.0.0/data");
    fs::create_directories(root / "versions/2.0.0");
    fs::create_hard_link(root / "store/ab/abcd", root / "versions/1.0.0/data/f");
    fs::create_hard_link(root / "store/ab/abcd", root / "versions/2.0.0/f");
    write_file(root / "versions/2.0.0/copy", std::string(1000, 's'));  // same bytes, not a link
    write_file(root / "downloads/x.archive.part", std::string(10, 'p'));
    // A link to a big folder elsewhere, a link to a file, and a named pipe: none adds anything,
    // and the pipe must not block the walk.
    write_file(t / "elsewhere/big", std::string(50000, 'b'));
    fs::create_directory_symlink(t / "elsewhere", root / "versions/1.0.0/linked");
    fs::create_symlink(t / "elsewhere/big", root / "versions/2.0.0/big");
    ASSERT_EQ(::mkfifo((root / "versions/2.0.0/pipe").c_str(), 0600), 0);

    DataSizeCache cache;
    EXPECT_EQ(data_size_cached(cache, root), 1000u + 1000u + 10u);
}

// Folders enough to be walked side by side, at every depth the walk splits at: each store
// object has names in two versions (walked by different workers), files lie at each level,
// and links below the top are never followed, however deep.
TEST(DataSize, AWalkSharedOutCountsEachFileOnceAtEveryDepth) {
    TempDir t;
    const fs::path root = t.path();
    write_file(t / "elsewhere/big", std::string(50000, 'b'));
    std::uint64_t want = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string shard = std::to_string(i % 97);
        const fs::path object = root / "store" / shard / ("o" + std::to_string(i));
        write_file(object, std::string(static_cast<std::size_t>(10 + i), 'o'));
        want += static_cast<std::uint64_t>(10 + i);
        for (const char* v : {"1.0.0", "2.0.0"}) {
            const fs::path name = root / "versions" / v / std::to_string(i % 7) / std::to_string(i % 5) / ("f" + std::to_string(i));
            fs::create_directories(name.parent_path());
            fs::create_hard_link(object, name);
        }
    }
    for (const char* level : {"versions/top", "versions/1.0.0/one", "versions/1.0.0/3/two", "versions/1.0.0/3/4/three"}) {
        write_file(root / level, std::string(7, 'l'));
        want += 7;
    }
    fs::create_directory_symlink(t / "elsewhere", root / "versions/1.0.0/3/4/linked");
    fs::create_directory_symlink(t / "elsewhere", root / "store/linked");
    DataSizeCache cache;
    EXPECT_EQ(data_size_cached(cache, root), want);
}

TEST(DataSize, CachedUntilClearedAndMissingFoldersAddNothing) {
    TempDir t;
    write_file(t / "versions/1/a", std::string(7, 'a'));
    DataSizeCache cache;
    EXPECT_EQ(data_size_cached(cache, t.path()), 7u);  // no store, no downloads
    write_file(t / "store/aa/b", std::string(5, 'b'));
    EXPECT_EQ(data_size_cached(cache, t.path()), 7u);  // the stored value, the disk is not read
    clear_data_size(cache);
    EXPECT_EQ(data_size_cached(cache, t.path()), 12u);
}

TEST(DataSize, ClearDuringWalkKeepsTheOutdatedTotalOut) {
    TempDir t;
    write_file(t / "versions/1/a", std::string(7, 'a'));
    DataSizeCache cache;
    const auto total = data_size_cached(cache, t.path(), [&] {
        write_file(t / "versions/2/b", std::string(3, 'b'));
        clear_data_size(cache);  // an install ended while the walk ran
    });
    EXPECT_EQ(total, 7u);                               // this call answers what it saw...
    EXPECT_EQ(data_size_cached(cache, t.path()), 10u);  // ...but the next one walks again
}

}  // namespace
