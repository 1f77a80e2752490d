/*
 * Puts files, links, a FIFO and a folder into a temporary folder and reads each through
 * read_regular_file with a cap of 100 bytes, comparing either the content or the reason for the
 * refusal. A last step sends the folder through read_whole_file to pin the operating system's
 * error number behind such a failure. The entries and the table go together: a new kind needs a
 * line that creates it and a row that names it.
 */
#include "platform/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

TEST(ReadRegularFile, OnlyRegularFilesUpToTheCapAndNeverWaits) {
    TempDir t;
    write_file(t / "small", "abc");
    write_file(t / "at_cap", std::string(100, 'x'));
    write_file(t / "over_cap", std::string(101, 'x'));
    fs::create_symlink("/dev/zero", t / "zero");
    // Links are followed before the type is judged: this one reads as its target, while the link
    // to /dev/zero is refused as NotRegularFile.
    fs::create_symlink(t / "small", t / "link_to_file");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_directories(t / "dir");

    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: refused
        // Compared only when content is none; rows with content carry System as a filler.
        ReadRefusal reason;
    };
    const Case cases[] = {
        {"small", "abc", ReadRefusal::System},
        {"at_cap", std::string(100, 'x'), ReadRefusal::System},
        {"link_to_file", "abc", ReadRefusal::System},
        {"over_cap", std::nullopt, ReadRefusal::TooLarge},
        {"zero", std::nullopt, ReadRefusal::NotRegularFile},
        {"fifo", std::nullopt, ReadRefusal::NotRegularFile},
        {"dir", std::nullopt, ReadRefusal::System},
        {"missing", std::nullopt, ReadRefusal::System},
    };
    // A read that blocks (the FIFO, a device) hangs the test until CTest's time-out ends it.
    for (const auto& c : cases) {
        // The cap is inclusive: 100 bytes pass, 101 give TooLarge.
        auto r = read_regular_file(t / c.name, 100);
        if (c.content) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().error.display();
            EXPECT_EQ(*r, *c.content) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().reason, c.reason) << c.name;
            EXPECT_EQ(r.error().error.kind(), ErrorKind::Io) << c.name;
        }
    }
    auto dir = read_whole_file(t / "dir", 100);
    ASSERT_FALSE(dir);
    ASSERT_TRUE(dir.error().os_error());
    EXPECT_EQ(dir.error().os_error()->value(), EISDIR);
}

}  // namespace
