/*
 * Checks the path helpers on real entries in a temporary folder, mostly for whether a call acts on
 * a link itself or goes through it. Removal and the existence check treat a link as an entry of
 * its own, while listing follows a link given as the folder but not the links found inside it. In
 * the checks on make_folders a false error code means success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh::platform;
using qh::testing::read_file;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

// What remove_path takes and what it leaves: a link goes itself, never its target, and only
// an empty folder goes.
TEST(PathOperations, RemovePathTakesOneEntryNeverALinkTarget) {
    TempDir t;
    write_file(t / "target", "kept");
    fs::create_symlink(t / "target", t / "link");
    fs::create_directory(t / "empty");
    write_file(t / "full/inside", "kept");
    write_file(t / "file", "x");

    struct Case {
        const char* name;
        int error;
        bool gone;
    };
    // A missing entry counts as success, since the path is free either way. A folder with contents
    // gives ENOTEMPTY and keeps them, as removal is not recursive.
    const Case cases[] = {
        {"link", 0, true},
        {"empty", 0, true},
        {"file", 0, true},
        {"full", ENOTEMPTY, false},
        {"missing", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_path(t / c.name), c.error);
        // The "link" row needs symlink_status: plain exists would follow a link that was left
        // behind and report on the target instead.
        EXPECT_EQ(!fs::exists(fs::symlink_status(t / c.name)), c.gone);
    }
    EXPECT_EQ(read_file(t / "target"), "kept");
    EXPECT_EQ(read_file(t / "full/inside"), "kept");
}

TEST(PathOperations, ExistsNoFollowCountsALinkItselfAndSaysWhatItCannotTell) {
    TempDir t;
    fs::create_symlink(t / "nowhere", t / "dangling");
    write_file(t / "file", "x");
    struct Case {
        std::string name;
        std::optional<bool> exists;  // none: an error
    };
    // A path below a plain file is a definite no, not an error. The 300-character name is over the
    // usual limit of 255 bytes, so the system cannot answer and the error is passed on.
    const Case cases[] = {
        {"dangling", true},
        {"file", true},
        {"missing", false},
        {"file/below", false},  // a file where a folder should be
        {std::string(300, 'n'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const auto got = exists_nofollow(t / c.name);
        // Asks whether an answer is expected at all, not what it is: for "missing" the optional
        // holds false and this branch still runs.
        if (c.exists) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.exists);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().value(), ENAMETOOLONG);
        }
    }
}

TEST(PathOperations, FolderEntriesListLinksWithoutEnteringThem) {
    TempDir t;
    write_file(t / "elsewhere/hidden", "x");
    write_file(t / "dir/file", "x");
    fs::create_directory(t / "dir/sub");
    fs::create_directory_symlink(t / "elsewhere", t / "dir/link");
    fs::create_directory_symlink(t / "dir", t / "dir-link");

    // Sorts the names because a folder is read in no fixed order.
    auto names = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> expected = {"file", "link", "sub"};
    EXPECT_EQ(names(folder_entries(t / "dir")), expected);
    const auto through = folder_entries(t / "dir-link");  // a link at the folder itself is followed
    EXPECT_EQ(names(through), expected);
    // Entries keep the path they were asked for through, "dir-link", and are not resolved to
    // "dir".
    for (const auto& p : through) EXPECT_EQ(p.parent_path(), t / "dir-link");
    // A missing folder and a plain file both give an empty list, so the result alone does not tell
    // them from an empty folder.
    EXPECT_TRUE(folder_entries(t / "missing").empty());
    EXPECT_TRUE(folder_entries(t / "dir/file").empty());
}

TEST(PathOperations, MakeFoldersSaysWhatStandsInTheWay) {
    TempDir t;
    write_file(t / "file", "x");
    EXPECT_FALSE(make_folders(t / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
    EXPECT_FALSE(make_folders(t / "a/b/c"));  // already there
    const auto ec = make_folders(t / "file/below");
    EXPECT_TRUE(ec);
    EXPECT_EQ(read_file(t / "file"), "x");
}

}  // namespace
