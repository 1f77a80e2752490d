#include "platform/file_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "support/test_dir.hpp"

namespace fs = std::filesystem;
using namespace qh;
using namespace qh::platform;
using qh::testing::read_file;
using qh::testing::TempDir;
using qh::testing::write_file;

namespace {

std::vector<std::string> parts(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A file system of 100 GiB (so a margin of 1 GiB) with `above_margin` bytes free beyond it.
SpaceGuard::Probe space_left(std::uint64_t above_margin, int* calls = nullptr) {
    return [above_margin, calls](const fs::path&) -> Result<DiskSpace> {
        if (calls) ++*calls;
        return DiskSpace{(1ull << 30) + above_margin, 100ull << 30};
    };
}

TEST(FileWriter, CreatesTheFileAndItsFoldersAndWritesInOrderAndAtOffsets) {
    TempDir t;
    auto folder = WriteFolder::open(t / "root/deep");
    ASSERT_TRUE(folder) << folder.error().display();
    std::string seen;
    std::uint64_t landed = 0;
    auto w = FileWriter::create(*folder, parts({"a", "b", "f.bin"}), "a/b/f.bin",
                                {.mode = 0744,
                                 .digest = [&](std::string_view b) { seen += b; },
                                 .on_written = [&](std::uint64_t n) { landed += n; }});
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_TRUE(w->write("abc"));
    ASSERT_TRUE(w->write_at(5, "xy"));  // leaves a gap of two bytes
    EXPECT_EQ(w->position(), 7u);
    EXPECT_EQ(landed, 5u);
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(read_file(t / "root/deep/a/b/f.bin"), std::string("abc\0\0xy", 7));
    // The digest saw the file as it reads, gap included.
    EXPECT_EQ(seen, std::string("abc\0\0xy", 7));
    struct stat st{};
    ASSERT_EQ(::stat((t / "root/deep/a/b/f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);

    // Truncate empties a file that was there; Keep leaves it and writes from `start`.
    write_file(t / "root/deep/old", "0123456789");
    auto again = FileWriter::create(*folder, parts({"old"}), "old");
    ASSERT_TRUE(again && again->write("new") && again->finish());
    EXPECT_EQ(read_file(t / "root/deep/old"), "new");
    write_file(t / "root/deep/part", "0123456789");
    auto part = FileWriter::create(*folder, parts({"part"}), "part",
                                   {.open = FileWriteOptions::Open::Keep, .start = 4, .expected_end = 6});
    ASSERT_TRUE(part && part->write("AB") && part->finish());
    EXPECT_EQ(read_file(t / "root/deep/part"), "0123AB6789");
    auto cut = FileWriter::create(*folder, parts({"part"}), "part", {.open = FileWriteOptions::Open::Keep, .start = 2});
    ASSERT_TRUE(cut && cut->write("cd") && cut->cut_here() && cut->finish());
    EXPECT_EQ(read_file(t / "root/deep/part"), "01cd");
}

// Links planted in the tree or at the file, and anything that is not a regular file, are
// refused with the file's name; nothing outside the folder changes.
TEST(FileWriter, NeverFollowsALinkAndRefusesWhatIsNotARegularFile) {
    TempDir t;
    write_file(t / "outside/victim", "keep");
    fs::create_directories(t / "root");
    fs::create_directory_symlink(t / "outside", t / "root/linkdir");
    fs::create_symlink(t / "outside/victim", t / "root/linkfile");
    ASSERT_EQ(::mkfifo((t / "root/fifo").c_str(), 0644), 0);
    fs::create_directories(t / "root/dir");
    auto folder = WriteFolder::open(t / "root");
    ASSERT_TRUE(folder);

    const std::vector<std::vector<std::string>> refused = {
        parts({"linkdir", "victim"}), parts({"linkfile"}), parts({"fifo"}), parts({"dir"})};
    for (const auto& components : refused) {
        const std::string shown = components.front() + "-shown";
        auto w = FileWriter::create(*folder, components, shown);
        ASSERT_FALSE(w) << shown;
        EXPECT_EQ(w.error().kind(), ErrorKind::Io);
        EXPECT_TRUE(contains(w.error().display(), "create '" + shown + "': ")) << w.error().display();
    }
    EXPECT_EQ(read_file(t / "outside/victim"), "keep");
    EXPECT_EQ(qh::testing::entries(t / "outside"), std::vector<std::string>{"victim"});

    // The folder itself may not be a link either.
    fs::create_directory_symlink(t / "outside", t / "rootlink");
    auto linked = WriteFolder::open(t / "rootlink");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(contains(linked.error().display(), (t / "rootlink").string())) << linked.error().display();
}

TEST(FileWriter, HoldsTheFileToItsExpectedSize) {
    TempDir t;
    auto folder = WriteFolder::open(t.path());
    ASSERT_TRUE(folder);
    auto over = FileWriter::create(*folder, parts({"over"}), "bin/over", {.expected_end = 4});
    ASSERT_TRUE(over);
    ASSERT_TRUE(over->write("abc"));
    auto past = over->write("de");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(), "I/O error: write 'bin/over': more than the expected 4 bytes");
    EXPECT_EQ(read_file(t / "over"), "abc");  // nothing of the refused write lands

    auto shortfile = FileWriter::create(*folder, parts({"short"}), "bin/short", {.expected_end = 4});
    ASSERT_TRUE(shortfile && shortfile->write("ab"));
    auto ended = shortfile->finish();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().display(), "I/O error: write 'bin/short': ended after 2 of the expected 4 bytes");

    std::string seen;
    auto ordered = FileWriter::create(*folder, parts({"ordered"}), "ordered",
                                      {.digest = [&](std::string_view b) { seen += b; }});
    ASSERT_TRUE(ordered && ordered->write("abcd"));
    auto back = ordered->write_at(1, "x");
    ASSERT_FALSE(back);
    EXPECT_TRUE(contains(back.error().display(), "write 'ordered': bytes out of order")) << back.error().display();
    EXPECT_EQ(seen, "abcd");
}

// The margin: a write that would take the disk under it fails before any byte of it lands,
// naming the file, the folder, what it needs and what is free; `require` says the same
// before a first byte; a guard shared by writers counts what each wrote.
TEST(SpaceGuard, RefusesWhatWouldEatIntoTheMarginNamingFileAndFolder) {
    EXPECT_EQ(free_space_margin(100ull << 30), 1ull << 30);
    EXPECT_EQ(free_space_margin(10ull << 30), (10ull << 30) / 20);

    TempDir t;
    auto folder = WriteFolder::open(t.path());
    ASSERT_TRUE(folder);
    int calls = 0;
    SpaceGuard space(t.path(), space_left(3 << 20, &calls), "download");
    const std::string refusal = "I/O error: not enough disk space to download 'big.part': needs 4 MiB, 1027 MiB free on " +
                                t.path().string() + ", and 1024 MiB must stay free";
    auto before = space.require(4 << 20, "big.part");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().display(), refusal);
    EXPECT_EQ(before.error().cause(), ErrorCause::NoDiskSpace);
    EXPECT_TRUE(space.require(3 << 20, "big.part"));

    auto a = FileWriter::create(*folder, parts({"a"}), "a", {.space = &space});
    auto b = FileWriter::create(*folder, parts({"b"}), "b", {.space = &space});
    ASSERT_TRUE(a && b);
    const std::string mib(1 << 20, 'm');
    ASSERT_TRUE(a->write(mib));
    ASSERT_TRUE(b->write(mib));
    ASSERT_TRUE(a->write(mib));
    auto full = b->write(mib);  // the fourth MiB would fall under the margin
    ASSERT_FALSE(full);
    EXPECT_TRUE(contains(full.error().display(), "not enough disk space to download 'b': needs 1 MiB, 1024 MiB free on " +
                                                     t.path().string()))
        << full.error().display();
    EXPECT_EQ(full.error().cause(), ErrorCause::NoDiskSpace);
    EXPECT_EQ(fs::file_size(t / "b"), 1u << 20);
    EXPECT_GE(calls, 3);

    SpaceGuard broken(t.path(), [](const fs::path&) -> Result<DiskSpace> { return fail(LauncherError::io_errno(EIO)); });
    auto unknown = broken.reserve(1, "x");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(contains(unknown.error().display(), "check free space on " + t.path().string() + " for 'x'"))
        << unknown.error().display();
    // Not knowing the free space is not a lack of it.
    EXPECT_EQ(unknown.error().cause(), ErrorCause::None);
}

// An OS failure of a write names the file (a full disk, played by a file-size limit in a
// child process).
TEST(FileWriter, AFailedWriteNamesTheFile) {
    TempDir t;
    auto folder = WriteFolder::open(t.path());
    ASSERT_TRUE(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim {4096, 4096};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto w = FileWriter::create(*folder, parts({"data", "f"}), "data/f");
        if (!w) ::_exit(2);
        auto r = w->write(std::string(100000, 'y'));
        const std::string text = r ? std::string("wrote") : r.error().display();
        std::fprintf(stderr, "%s\n", text.c_str());
        const bool carries_os_error = !r && r.error().os_error() && r.error().os_error()->value() == EFBIG;
        ::_exit(text == "I/O error: write 'data/f': File too large (os error 27)" && carries_os_error ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
