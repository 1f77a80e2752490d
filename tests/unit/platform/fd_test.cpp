/*
 * Checks the descriptor helpers against real files, links and a pipe: exact and partial reads,
 * writes in pieces and at offsets, opens that refuse links, and a walk over a tree. Each file test
 * works in a TempDir of its own. Failures are compared as errno values, because callers tell cases
 * apart by them; refusal turns a failed open into such a value.
 */
#include "platform/fd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh::platform;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

// The errno value of a refused open; 0 when it succeeded.
int refusal(const Opened& o) { return o ? 0 : o.error(); }

TEST(FdReads, ExactReadAtFailsShortWithErrnoZeroAndLeavesThePositionAlone) {
    TempDir t;
    write_file(t / "f", "0123456789");
    auto fd = open_for_read(t / "f");
    ASSERT_TRUE(fd);

    struct Case {
        std::size_t size;
        std::uint64_t offset;
        const char* want;  // nullptr: a short read
    };
    // The file has ten bytes. Three from offset 7 end exactly at its end and succeed, as do zero
    // bytes at offset 10; four from offset 8 find only two and fail.
    const Case cases[] = {{4, 0, "0123"}, {3, 7, "789"}, {0, 10, ""}, {4, 8, nullptr}, {1, 10, nullptr}};
    for (const auto& c : cases) {
        std::string buf(c.size, '?');
        // Set to a stale value, so that the 0 expected after a short read must come from the call
        // itself.
        errno = EBADF;
        const bool ok = read_exact_at(fd->get(), buf.data(), c.size, c.offset);
        if (c.want) {
            EXPECT_TRUE(ok) << c.offset;
            EXPECT_EQ(buf, c.want);
        } else {
            EXPECT_FALSE(ok) << c.offset;
            EXPECT_EQ(errno, 0) << "a short file is no system error";
        }
    }
    // The position is still at the start after all those reads at offsets, so this sequential read
    // gets the first two bytes.
    char first[2] = {};
    ASSERT_EQ(read_some(fd->get(), first, 2).value_or(0), 2u);
    EXPECT_EQ(std::string(first, 2), "01");
}

TEST(FdWrites, PiecesAndOffsetsLandWhereAsked) {
    TempDir t;
    // 204,807 bytes, no multiple of the 64 KiB piece size, so the last piece is a short one. The
    // pattern repeats every 26 bytes, which does not divide 64 KiB, so a misplaced piece would
    // show.
    std::string big(200 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    {
        auto fd = open_for_write(t / "seq", WriteOpen::Truncate, 0644);
        ASSERT_TRUE(fd);
        EXPECT_EQ(write_all(fd->get(), big, 64 * 1024), 0);
        EXPECT_EQ(fd->close(), 0);
    }
    EXPECT_EQ(qh::testing::read_file(t / "seq"), big);
    {
        auto fd = open_for_write(t / "at", WriteOpen::Truncate, 0644);
        ASSERT_TRUE(fd);
        // The tail goes first and leaves a gap of 100 bytes that the second write fills; the order
        // of writes at offsets must not matter.
        EXPECT_EQ(write_all_at(fd->get(), big.substr(100), 100, 64 * 1024), 0);
        EXPECT_EQ(write_all_at(fd->get(), big.substr(0, 100), 0, 64 * 1024), 0);
    }
    EXPECT_EQ(qh::testing::read_file(t / "at"), big);
    {
        auto fd = open_for_write(t / "at", WriteOpen::Append, 0644);
        ASSERT_TRUE(fd);
        EXPECT_EQ(write_all(fd->get(), "tail"), 0);
    }
    EXPECT_EQ(qh::testing::read_file(t / "at"), big + "tail");
    // Append does not create a missing file.
    EXPECT_EQ(refusal(open_for_write(t / "missing", WriteOpen::Append, 0644)), ENOENT);
}

TEST(FdOpens, LinksAreRefusedWhereAsked) {
    TempDir t;
    fs::create_directories(t / "real");
    write_file(t / "file", "x");
    fs::create_directory_symlink(t / "real", t / "dirlink");
    fs::create_symlink(t / "file", t / "filelink");

    EXPECT_TRUE(open_folder(t / "dirlink", true));
    EXPECT_EQ(refusal(open_folder(t / "dirlink", false)), ENOTDIR);
    EXPECT_EQ(refusal(open_folder(t / "file", true)), ENOTDIR);
    // The target must keep its content: a refusal that came after the truncation would leave it
    // empty.
    EXPECT_EQ(refusal(open_for_write(t / "filelink", WriteOpen::TruncateNoFollow, 0644)), ELOOP);
    EXPECT_EQ(qh::testing::read_file(t / "file"), "x");

    auto root = open_folder(t.path(), false);
    ASSERT_TRUE(root);
    EXPECT_EQ(refusal(open_folder_at(root->get(), "dirlink")), ENOTDIR);
    EXPECT_EQ(refusal(create_file_at(root->get(), "filelink", 0744)), ELOOP);
    EXPECT_EQ(qh::testing::read_file(t / "file"), "x");
    EXPECT_EQ(make_folder_at(root->get(), "real", 0755), EEXIST);
    EXPECT_EQ(make_folder_at(root->get(), "made", 0755), 0);
    auto made = create_file_at(root->get(), "new", 0744);
    ASSERT_TRUE(made);
    const auto st = fd_status(made->get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, FileKind::Regular);
    EXPECT_EQ(fs::status(t / "new").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

void on_alarm(int) {}

TEST(FdReads, AnInterruptedReadIsRetried) {
    struct sigaction act{}, old{};
    act.sa_handler = on_alarm;  // no SA_RESTART: the read itself sees EINTR
    ASSERT_EQ(::sigaction(SIGALRM, &act, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The Fd objects take over both pipe ends, so a failed assertion below still closes them.
    Fd in(p[0]), out(p[1]);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!::write(out.get(), "z", 1);
    });
    // Fires every 20 ms while the byte comes after 300 ms, so the blocked read can be interrupted
    // many times before it has data.
    itimerval every{{0, 20'000}, {0, 20'000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    char c = 0;
    const auto n = read_some(in.get(), &c, 1);
    // The timer stops before the old handler returns, since the default action of SIGALRM would
    // end the process.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    writer.join();
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(c, 'z');
}

TEST(WalkFilesBelow, CountsFilesOnceNeverEntersLinksAndTheTopMayBeALink) {
    TempDir t;
    write_file(t / "root/a", "aa");
    write_file(t / "root/sub/b", "bbb");
    write_file(t / "outside/c", "cccc");
    fs::create_hard_link(t / "root/a", t / "root/sub/a2");
    fs::create_directory_symlink(t / "outside", t / "root/sub/to_outside");
    fs::create_symlink(t / "outside/c", t / "root/to_c");
    fs::create_directory_symlink(t / "root", t / "top");

    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> seen;  // size -> (links, count)
    walk_files_below(t / "top", [&](const FileStat& st) {
        EXPECT_EQ(st.kind, FileKind::Regular);
        EXPECT_NE(st.inode, 0u);
        auto& [links, count] = seen[st.size];
        links = st.links;
        ++count;
    });
    // The walk reports names, not inodes: the two-byte file is seen under both its hard links,
    // each time with a link count of 2. No entry of size 4 means that neither the linked folder
    // nor the linked file was followed.
    const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> want{{2, {2, 2}}, {3, {1, 1}}};
    EXPECT_EQ(seen, want);

    bool called = false;
    // A missing top gives no calls and no exception.
    walk_files_below(t / "missing", [&](const FileStat&) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
