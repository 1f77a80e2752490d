/*
 * Checks the functions that turn version names, digests and recorded paths into places under the
 * data root, and the writer that replaces a file in one step. The path tests are tables of an
 * input and its exact result or error text and need no files on disk. The writer tests work in a
 * temporary folder and look at the target's content and at the folder listing, so a leftover
 * temporary file shows up as an extra entry. One of them forks, so that a lowered file-size limit
 * stays out of the test process.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "data/paths.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

using ::qh::testing::TempDir;
using ::qh::testing::read_file;
using ::qh::testing::entries;




TEST(PathsTest, LayoutUnderRoot) {
    const fs::path root = "/data/com.quillhaven.launcher";
    // The store folder and the stripe file are both named by the first two digits, here "ab",
    // while the object keeps the whole digest as its file name.
    const std::string sha = "ab" + std::string(62, 'c');
    // Version names pass through sanitizing before they become folders: "../etc" turns into
    // ".._etc" and ".." into "__", so each remains a single name under versions. The same rule
    // gives "install-1.0_beta.lock" for "1.0 beta".
    const std::pair<fs::path, std::string> cases[] = {
        {settings_path(root), "config/settings.json"},
        {cached_manifest_path(root), "cache/manifest.json"},
        {manifest_etag_path(root), "cache/manifest.etag"},
        {downloads_dir(root), "downloads"},
        {staging_dir(root), "staging"},
        {versions_dir(root), "versions"},
        {store_dir(root), "store"},
        {logs_dir(root), "logs"},
        {version_dir(root, "1.2.3"), "versions/1.2.3"},
        {version_dir(root, "1.0.0-rc.1+build.5"), "versions/1.0.0-rc.1+build.5"},
        {version_dir(root, ".."), "versions/__"},
        {version_dir(root, "../etc"), "versions/.._etc"},
        {install_record_path(root, "1.2.3"), "versions/1.2.3/.install.json"},
        {staging_path(root, "0b7f-uuid"), "staging/0b7f-uuid"},
        {store_object_path(root, sha), "store/ab/" + sha},
        {store_part_path(root, sha), "store/ab/" + sha + ".part"},
        {locks_dir(root), "runtime/locks"},
        {store_lock_path(root), "runtime/locks/store.lock"},
        {install_lock_path(root, "1.0 beta"), "runtime/locks/install-1.0_beta.lock"},
        {store_hash_lock_path(root, sha), "runtime/locks/store-hash/ab.lock"},
        {store_hash_lock_path(root, "00" + sha.substr(2)), "runtime/locks/store-hash/00.lock"},
        {store_hash_lock_path(root, "ff" + sha.substr(2)), "runtime/locks/store-hash/ff.lock"},
        {running_dir(root), "runtime/running"},
        {admin_tokens_dir(root), "runtime/admin-tokens"},
        {join_owned(admin_tokens_dir(root), "x.token"), "runtime/admin-tokens/x.token"},
    };
    // Compared as text, because fs::path equality goes component by component and would let a
    // doubled "/" pass.
    for (const auto& [path, rel] : cases) EXPECT_EQ(path.string(), root.string() + "/" + rel);
}

TEST(PathsTest, EveryDigestTextLocksOneOfTheStripes) {
    // Digests are checked before they name a lock, but no text may name a path outside the
    // stripes or a new file per text.
    const fs::path stripes = fs::path("/r") / "runtime" / "locks" / "store-hash";
    // None of these is a lowercase hex digest: they are empty, too short, in capitals, climbing,
    // not hex, or a lone NUL.
    const std::vector<std::string> texts = {"", "a", "AB" + std::string(62, 'c'), "../../etc/passwd", "zz",
                                            std::string(1, '\0')};
    for (const auto& text : texts) {
        const fs::path lock = store_hash_lock_path("/r", text);
        EXPECT_EQ(lock.parent_path(), stripes) << text;
        const std::string name = lock.filename().string();
        // An assertion rather than an expectation, since the first two characters are indexed
        // below.
        ASSERT_EQ(name.size(), 7u) << text;
        EXPECT_TRUE(name.ends_with(".lock")) << text;
        // Two lowercase hex digits allow at most 256 names, whatever the text was.
        EXPECT_NE(std::string_view("0123456789abcdef").find(name[0]), std::string_view::npos) << text;
        EXPECT_NE(std::string_view("0123456789abcdef").find(name[1]), std::string_view::npos) << text;
        // Two takers with the same text must reach the same file, or their locks would not exclude
        // each other.
        EXPECT_EQ(store_hash_lock_path("/r", text), lock) << "the same in every call: " << text;
    }
}

TEST(PathsTest, AppendedTextNeverReplacesTheRoot) {
    // operator/ would replace the root with an absolute right-hand side.
    EXPECT_EQ(staging_path("/r", "/etc").string(), "/r/staging//etc");
    // A slash already at the end of the base is not doubled.
    EXPECT_EQ(join_owned("/r/", "a").string(), "/r/a");
}

TEST(SanitizeComponentTest, Table) {
    // A character outside the kept set becomes one "_", counted per character and not per byte: in
    // "1.0 (hotfix)" the space and "(" give two and ")" gives one. Names made only of dots are
    // replaced dot by dot, while ".a." stays as it is. An empty name becomes "_", so a component
    // is never empty. The NUL row passes its length, as the literal would otherwise end at the
    // NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3-beta+exp.sha_5", "1.2.3-beta+exp.sha_5"},
        {"1.0 (hotfix)", "1.0__hotfix_"},
        {"caf\xc3\xa9", "caf_"},               // one "_" for a two-byte letter
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "__"},  // three- and four-byte characters
        {"a/b\\c", "a_b_c"},
        {"a:b*c?", "a_b_c_"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "___"},
        {".a.", ".a."},
        {"\xff\xfe", "__"},  // bytes that are not UTF-8 each count as one character
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_component(in), out) << in;
}

TEST(ValidateRelativePathTest, Table) {
    struct Case {
        // A std::string, so that a NUL can sit inside the path.
        std::string path;
        std::string error;  // empty: valid
    };
    // Rows run from whole-path tests to tests of single components. "C:\x" and "//server/share"
    // are refused as a whole, while "/etc/passwd" and "C:x" pass that step and fail as components.
    // Reserved names are matched without regard to case and up to the first dot, so "aux.tar.gz"
    // is refused, but "CONSOLE.txt" and "COM10" are not. Messages quote the offending component
    // and then the whole path, with a NUL shown as "\0".
    const Case cases[] = {
        {"", "path is empty"},
        {std::string("bin/c\0x", 7), "contains a NUL character: bin/c\\0x"},
        {std::string("\0", 1), "contains a NUL character: \\0"},
        {"C:\\Windows\\x", "must be relative: C:\\Windows\\x"},
        {"c:/x", "must be relative: c:/x"},
        {"\\\\server\\share\\x", "must be relative: \\\\server\\share\\x"},
        {"//server/share", "must be relative: //server/share"},
        {"\\\\?\\C:\\x", "must be relative: \\\\?\\C:\\x"},
        {"\\\\.\\COM1", "must be relative: \\\\.\\COM1"},
        {"\\x", "contains '..' or other special component: \\x"},
        {"/etc/passwd", "contains '..' or other special component: /etc/passwd"},
        {"C:x", "contains '..' or other special component: C:x"},
        {"C:", "contains '..' or other special component: C:"},
        {"a/../b", "contains '..' or other special component: a/../b"},
        {"a\\b\\..", "contains '..' or other special component: a\\b\\.."},
        {"..", "contains '..' or other special component: .."},
        {"dir /file", "trailing dot or space in 'dir ': dir /file"},
        {"dir/file.", "trailing dot or space in 'file.': dir/file."},
        {"a/.../b", "trailing dot or space in '...': a/.../b"},
        {"data/aux.txt", "reserved Windows name 'aux.txt': data/aux.txt"},
        {"data/aux.tar.gz", "reserved Windows name 'aux.tar.gz': data/aux.tar.gz"},
        {"CoN", "reserved Windows name 'CoN': CoN"},
        {"x/lpt9.log", "reserved Windows name 'lpt9.log': x/lpt9.log"},
        {"nul", "reserved Windows name 'nul': nul"},
        // The first failing test decides: ".." before the trailing dot after it.
        {"a./..", "trailing dot or space in 'a.': a./.."},
        {"../a.", "contains '..' or other special component: ../a."},
        {"./a", ""},
        {"a/./b", ""},
        {"a//b", ""},
        {"a\\\\b", ""},
        {"a/b/", ""},
        {".", ""},
        {"./.", ""},
        {"COM0", ""},
        {"COM10", ""},
        {"LPT0.txt", ""},
        {"CONSOLE", ""},
        {"CONSOLE.txt", ""},
        {"CON .txt", ""},
        {"ab:c", ""},
        {"a/b:c", ""},
        {"bin/game.exe", ""},
        {"caf\xc3\xa9/x", ""},
    };
    for (const auto& c : cases) {
        const auto result = validate_relative_path(c.path);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a valid result.
            EXPECT_TRUE(result.has_value()) << c.path << " -> " << result.error();
        } else {
            // Stops the test here, because error() below needs a failed result.
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// An executable's path must end in a file name; the relative path rule still comes first.
TEST(FilePathTest, NamesAFileOrSaysWhy) {
    // Most refused rows are acceptable relative paths that end in a separator or a "." component.
    // "./bin/game" shows that a dot elsewhere does no harm.
    const struct {
        const char* path;
        std::string error;  // empty: valid
    } cases[] = {
        {".", "names no file: ."},
        {"./", "names no file: ./"},
        {"./.", "names no file: ./."},
        {"bin/.", "names no file: bin/."},
        {"bin/", "names no file: bin/"},
        {"bin\\", "names no file: bin\\"},
        {"", "path is empty"},
        {"../game", "contains '..' or other special component: ../game"},
        {"./bin/game", ""},
        {"bin\\game.exe", ""},
        {"game", ""},
    };
    for (const auto& c : cases) {
        const auto result = validate_file_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.path << " -> " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(RelativePathComponentsTest, SplitsOnBothSeparatorsAndSkipsDots) {
    // The leading ".", the empty piece inside "//", the inner "." and the empty piece after the
    // last "/" all drop out, which leaves four names.
    EXPECT_EQ(relative_path_components("./a\\b//c/./d/"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(relative_path_components("./.").empty());
    // join_relative has to agree with the split, so a backslash in a recorded path ends up as a
    // "/" on disk.
    EXPECT_EQ(join_relative("/base", "a\\b/./c").string(), "/base/a/b/c");
}

// A plain path is exactly its components joined by "/", so it can stand for them unchanged.
TEST(RelativePathComponentsTest, APlainPathIsItsOwnJoinedComponents) {
    // Mixes plain paths with ones that the split would change, so both answers are asked for.
    for (const std::string_view path : {"a", "a/b", "a/b/c.bin", "..", "a b/c", "", "/a", "a/", "a//b", "./a", "a/./b",
                                        "a/.", "a\\b", "\\a"}) {
        std::string joined;
        // The separator goes in only from the second component on.
        for (const auto& c : relative_path_components(path)) joined += (joined.empty() ? "" : "/") + c;
        // The expected answer is worked out from the split itself, so the two functions cannot
        // drift apart unnoticed. "a//b" joins to "a/b" and is not plain. The empty path equals its
        // empty join, hence the separate test that makes it not plain.
        EXPECT_EQ(plain_relative_path(path), !path.empty() && joined == path) << path;
    }
}

// 1048576 bytes, well over the largest content written with it here (100000), so only the test
// that passes its own limit meets a cap.
constexpr std::size_t kTestCap = 1 << 20;

TEST(WriteAtomicTest, ContentOverTheCapIsRefusedAndChangesNothing) {
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    struct Case {
        std::size_t size;
        bool written;
    };
    // 10 is exactly the limit and still allowed, 11 is the first size over it.
    for (const auto& c : {Case{10, true}, Case{11, false}, Case{100000, false}}) {
        // Puts "old" back in each pass, because the first case really replaces the content.
        ASSERT_TRUE(write_atomic(target, "old", kTestCap));
        const std::string content(c.size, 'z');
        const auto result = write_atomic(target, content, 10);
        EXPECT_EQ(result.has_value(), c.written) << c.size;
        EXPECT_EQ(read_file(target), c.written ? content : "old") << c.size;
        if (!c.written) {
            EXPECT_EQ(result.error().kind(), ErrorKind::Io);
            EXPECT_EQ(result.error().display(),
                      fmt::format("I/O error: {} not written: {} bytes is over its limit of 10 bytes", target.string(), c.size));
        }
        // The target must be the only entry: a refused write may not leave a temporary file
        // either.
        EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
    }
}

TEST(WriteAtomicTest, CreatesMissingFoldersAndWrites) {
    TempDir tmp;
    const fs::path target = tmp.path() / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_atomic(target, "{\"x\":1}", kTestCap));
    EXPECT_EQ(read_file(target), "{\"x\":1}");
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"settings.json"});
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The file gets ordinary permissions, not tighter ones from a temporary file: a mask of 022
    // gives 0644 and one of 077 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(WriteAtomicTest, ReplacesWholeFileAndLeavesNoTemporary) {
    TempDir tmp;
    const fs::path target = tmp.path() / ".install.json";
    ASSERT_TRUE(write_atomic(target, std::string(100000, 'x'), kTestCap));
    // Long content first, then short: writing in place without truncating would leave 99995 old
    // bytes after "short".
    ASSERT_TRUE(write_atomic(target, "short", kTestCap));
    EXPECT_EQ(read_file(target), "short");
    // Empty content is a valid write and leaves an empty file, not a missing one.
    ASSERT_TRUE(write_atomic(target, "", kTestCap));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{".install.json"});
}

TEST(WriteAtomicTest, FolderThatCannotBeCreatedIsIoAndWritesNothing) {
    TempDir tmp;
    // A plain file stands where the next write needs a folder, so the folders cannot be made.
    ASSERT_TRUE(write_atomic(tmp.path() / "blocker", "file", kTestCap));
    const auto result = write_atomic(tmp.path() / "blocker" / "sub" / "x.json", "data", kTestCap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"blocker"});
}

TEST(WriteAtomicTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
    TempDir tmp;
    // A non-empty folder in the target's place cannot be replaced by a file.
    fs::create_directories(tmp.path() / "target" / "inner");
    const auto result = write_atomic(tmp.path() / "target", "new", kTestCap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // The system's error code must travel with the error, not just its kind.
    EXPECT_TRUE(result.error().os_error().has_value());
    // A temporary file left beside the target would be a second entry.
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target"});
    EXPECT_TRUE(fs::is_directory(tmp.path() / "target" / "inner"));
}

TEST(WriteAtomicTest, FailedWriteRemovesTemporaryAndKeepsTarget) {
    // A file-size limit in a child makes the write fail after the temporary file exists,
    // as a full disk would.
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    ASSERT_TRUE(write_atomic(target, "old", kTestCap));
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privileges.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Soft and hard limit are both 4096 bytes, far below the 100000 written. The signal has to
        // be ignored first: by default SIGXFSZ kills the process, while ignored it lets the write
        // fail with an error that write_atomic can handle.
        struct rlimit lim {4096, 4096};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The child answers by its exit code, 0 for the expected Io error and 1 for anything else,
        // because an expectation failing in the child would not count in the parent.
        const auto result = write_atomic(target, std::string(100000, 'y'), kTestCap);
        ::_exit(!result && result.error().kind() == ErrorKind::Io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Separates a child killed by a signal from one that ended by itself; only the latter has an
    // exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Looked at from the parent after the child has ended, so the child's cleanup is complete.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomicTest, TargetThatIsALinkIsReplacedNotFollowed) {
    // rename replaces the link itself, never the file it points to.
    TempDir tmp;
    const fs::path victim = tmp.path() / "victim";
    ASSERT_TRUE(write_atomic(victim, "keep", kTestCap));
    fs::create_symlink(victim, tmp.path() / "target");
    // Opening the target for writing would follow the link and change victim.
    ASSERT_TRUE(write_atomic(tmp.path() / "target", "new", kTestCap));
    EXPECT_EQ(read_file(victim), "keep");
    // After the write the name stands for a regular file of its own.
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "target"));
    EXPECT_EQ(read_file(tmp.path() / "target"), "new");
}

}  // namespace
}  // namespace qh
