/*
 * Checks that remove_tree deletes what lies under a path without following links or crossing a
 * mount, and that the TreeRemoval it returns tells what stayed behind. The first test runs a
 * table: each case builds its tree, then adds the mount or the immutable flag, then removes the
 * tree and compares the report with the disk. The other tests pin the text of describe() and the
 * result for a path that does not exist.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/files.hpp"
#include "support/bind_mount.hpp"
#include "support/immutable_file.hpp"
#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh::platform;
using qh::testing::BindMount;
using qh::testing::ImmutableFile;
using qh::testing::read_file;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

// Each case builds a tree at t/top beside t/outside/precious, removes t/top and checks what
// stayed. The mount and the immutable flag live for the case only.
TEST(RemoveTree, NeverLeavesTheTreeThroughALinkOrAMount) {
    struct Case {
        const char* name;
        // Runs before the mount and the flag are set, since both work on paths under t/top that
        // the builder makes.
        std::function<void(const TempDir&)> build;
        bool bind_mount;      // t/top/sub/bound shows t/outside
        const char* locked;   // a file under t/top made immutable
        // Also the expected value of complete().
        bool top_gone;
        std::vector<std::string> other_file_systems;  // relative to t
        // none: removal.error must be clear; otherwise it must be operation_not_permitted.
        std::optional<std::string> failed;             // relative to t
        std::vector<std::string> kept;                 // relative to t, beside outside/precious
    };
    const Case cases[] = {
        {"a plain tree",
         [](const TempDir& t) {
             write_file(t / "top/a/b/file", "x");
             write_file(t / "top/loose", "x");
         },
         false, nullptr, true, {}, {}, {}},
        {"links inside to a folder and a file outside",
         [](const TempDir& t) {
             fs::create_directories(t / "top/a");
             // The link itself must be removed; following it would delete outside/precious.
             fs::create_directory_symlink(t / "outside", t / "top/a/folder-link");
             fs::create_symlink(t / "outside/precious", t / "top/file-link");
         },
         false, nullptr, true, {}, {}, {}},
        {"the top itself a link",
         [](const TempDir& t) { fs::create_directory_symlink(t / "outside", t / "top"); },
         false, nullptr, true, {}, {}, {}},
        {"a bind mount inside",
         [](const TempDir& t) {
             write_file(t / "top/sub/loose", "x");
             write_file(t / "top/other/file", "x");
         },
         true, nullptr, false, {"top/sub/bound"}, {}, {"top/sub/bound/precious"}},
        {"an immutable file inside",
         [](const TempDir& t) {
             write_file(t / "top/a/locked", "x");
             write_file(t / "top/b/file", "x");
         },
         false, "top/a/locked", false, {}, "top/a/locked", {"top/a/locked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before mount and locked, so it is destroyed after them: both end while the
        // folder still exists.
        TempDir t;
        write_file(t / "outside/precious", "keep me");
        c.build(t);
        std::optional<BindMount> mount;
        if (c.bind_mount) {
            mount.emplace(t / "outside", t / "top/sub/bound");
            // A failed mount ends the whole test, because the checks below would then describe an
            // ordinary folder.
            ASSERT_TRUE(mount->mounted());
        }
        std::optional<ImmutableFile> locked;
        if (c.locked) {
            locked.emplace(t / c.locked);
            ASSERT_TRUE(locked->set);
        }

        const TreeRemoval removal = remove_tree(t / "top");

        EXPECT_EQ(read_file(t / "outside/precious"), "keep me");
        // symlink_status looks at t/top itself. Where t/top is a link to t/outside, a plain
        // exists(t/top) would follow the link, so a link left behind with a broken target would
        // pass as gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(t / "top")), !c.top_gone);
        std::vector<std::string> others;
        // The table is written before the temporary folder exists, so reported paths are made
        // relative to it: t/top/sub/bound becomes top/sub/bound.
        for (const auto& p : removal.other_file_systems) others.push_back(p.lexically_relative(t.path()).string());
        EXPECT_EQ(others, c.other_file_systems);
        if (c.failed) {
            EXPECT_EQ(removal.failed, t / *c.failed);
            EXPECT_EQ(removal.error, std::errc::operation_not_permitted);
        } else {
            EXPECT_FALSE(removal.error) << removal.describe();
        }
        EXPECT_EQ(removal.complete(), c.top_gone);
        for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(t / k)) << k;
        // Everything else that could go went.
        if (!c.top_gone) {
            // Both incomplete cases run all three checks; a path that a case never built is absent
            // anyway. They show that removal goes on past an obstacle: beside the mount, sub/loose
            // and other must be gone, and beside the locked file, b must be.
            EXPECT_FALSE(fs::exists(t / "top/sub/loose"));
            EXPECT_FALSE(fs::exists(t / "top/b"));
            EXPECT_FALSE(fs::exists(t / "top/other"));
        }
    }
}

TEST(RemoveTree, SaysWhatItLeftWithThePaths) {
    // Filled by hand, so the text is tested without a mount or a flag. Other file systems come
    // first in their stored order, then the failed path with the system's message, joined by
    // semicolons.
    TreeRemoval r;
    EXPECT_EQ(r.describe(), "");
    r.other_file_systems = {"/d/versions/bound", "/d/store/m"};
    r.failed = "/d/versions/1.0.0/locked";
    r.error = std::make_error_code(std::errc::operation_not_permitted);
    EXPECT_EQ(r.describe(),
              "left /d/versions/bound in place: it is on another file system; left /d/store/m in place: it is on "
              "another file system; could not remove /d/versions/1.0.0/locked: Operation not permitted");
    EXPECT_FALSE(r.complete());
}

TEST(RemoveTree, AMissingPathIsComplete) {
    TempDir t;
    EXPECT_TRUE(remove_tree(t / "nothing-here").complete());
    // Here even the parent folder is absent, which must not count as a failure either.
    EXPECT_TRUE(remove_tree(t / "no-parent/nothing").complete());
}

}  // namespace
