/*
 * Builds archives, whole or damaged on purpose, gives them to the extraction functions and
 * compares the result: the tree on disk, the bytes, the error's kind, cause and text, the warnings
 * and the list of written files. Zip files are made by write_zip, or once by the zip program; 7z
 * files are made by make_7z, which packs the test's src folder with 7zz. Later tests extract one
 * archive with one worker and with several, and require the same outcome. Tests that extract
 * repeatedly clear the output folder in between, since files left by an earlier round would hide a
 * missing one.
 */
#include "archive/extractor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "archive/sevenz_methods.hpp"
#include "net/sha256.hpp"
#include "log/log_capture.hpp"
#include "support/test_dir.hpp"
#include "unit/archive/zip_builder.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::raw_deflate;
using qh::testing::read_file;
using qh::testing::TempDir;
using qh::testing::write_file;
using qh::testing::write_zip;
using qh::testing::ZipItem;

namespace {

// Every path below `dir`, relative, with a mark for its kind.
std::map<std::string, char> tree(const fs::path& dir) {
    // A sorted map, so whole trees can be compared with == whatever order the file system lists
    // them in. A folder that does not exist gives an empty map; without the check the iterator
    // would throw.
    std::map<std::string, char> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status looks at the entry itself, so a link to a folder is marked 'l' and not
        // 'd'. The iterator does not descend into linked folders by default, so nothing behind a
        // link is listed.
        const auto st = it->symlink_status();
        out[it->path().lexically_relative(dir).generic_string()] =
            fs::is_symlink(st) ? 'l' : fs::is_directory(st) ? 'd' : fs::is_regular_file(st) ? 'f' : '?';
    }
    return out;
}

// What an extraction recorded must be every regular file of the tree, each once, with the
// size and digest it has on disk.
void expect_written_is_the_tree(const fs::path& out, const std::vector<ExtractedFile>& written) {
    std::map<std::string, std::pair<std::uint64_t, std::string>> on_disk, listed;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        auto digest = sha256_file(it->path());
        // A fatal assertion in a helper leaves only the helper. The calling test goes on, though
        // it is marked as failed.
        ASSERT_TRUE(digest);
        on_disk[it->path().lexically_relative(out).generic_string()] = {fs::file_size(it->path()), *digest};
    }
    // Inserting into the map would silently merge a path recorded twice, so the result of emplace
    // is checked: second is false when the path was there already.
    for (const auto& w : written) EXPECT_TRUE(listed.emplace(w.path, std::pair{w.size, w.sha256}).second) << "twice: " << w.path;
    // Comparing both maps whole catches a file that was written but not recorded, one recorded but
    // not there, and a wrong size or digest. The order of the record is not looked at.
    EXPECT_EQ(listed, on_disk);
}

// Under the test run a missing 7zz fails the tests that need it, never skips them.
bool have_7zz() { return qh::testing::run("command -v 7zz >/dev/null 2>&1") == 0; }

TEST(ExtractArchive, TellsTheFormatFromTheFirstSixBytes) {
    TempDir t;
    struct Case {
        std::string bytes;
        ErrorKind kind;
        std::string message;  // empty: only the kind is checked
        ErrorCause cause;
    };
    // Strings with NUL bytes are given a length, as they would otherwise end at the first NUL.
    // Five bytes is one short of what the check needs, even when they begin like a zip. "PKjunk"
    // has exactly six and is taken for a zip by its first two, so it fails later, in the zip
    // reader, with another kind.
    const Case cases[] = {
        {"", ErrorKind::Other, "archive too small to identify format (0 bytes)", ErrorCause::DamagedArchive},
        {std::string("PK\x03\x04\x00", 5), ErrorKind::Other, "archive too small to identify format (5 bytes)",
         ErrorCause::DamagedArchive},
        {std::string("MZ\x90\x00\x03\x00\x00\x00", 8), ErrorKind::Other,
         "unknown archive format (header: [4D, 5A, 90, 00, 03, 00]) — expected zip (50 4B …) or 7z (37 7A BC AF 27 1C)",
         ErrorCause::UnsupportedArchive},
        {"PKjunk", ErrorKind::Zip, "", ErrorCause::DamagedArchive},  // taken for zip, no central directory
        {"PK\x03\x04 and then nothing useful", ErrorKind::Zip, "", ErrorCause::DamagedArchive},
        {std::string("7z\xBC\xAF\x27\x1C garbage", 14), ErrorKind::Other, "", ErrorCause::DamagedArchive},
    };
    for (const auto& c : cases) {
        write_file(t / "a.bin", c.bytes);
        auto r = extract_archive(t / "a.bin", t / "out", "game");
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
        EXPECT_EQ(r.error().cause(), c.cause) << r.error().display();
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().display(), c.message);
        }
        fs::remove_all(t / "out");
    }
    // A file that cannot be opened says nothing about the archive's content, so it is an Io error
    // without a cause, unlike the damaged and unsupported ones above.
    auto missing = extract_archive(t / "nope.zip", t / "out", "game");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().cause(), ErrorCause::None);
}

TEST(ExtractZip, StoredAndDeflateEntriesWithFoldersAndRunnableFiles) {
    TempDir t;
    const std::string big(300000, 'q');
    // The names cover what has to be normalised: a folder entry ending in a slash, a folder that
    // is only implied by its file, a backslash as separator, and "." parts. Traced,
    // "bin\\game.exe" lands at bin/game.exe and "./dot/./x.txt" at dot/x.txt. same.txt is there
    // twice, and the later entry wins.
    write_zip(t / "a.zip", {
                               {.name = "dir/"},
                               {.name = "dir2/f.txt", .data = "deflated text", .deflate = true},
                               {.name = "bin\\game.exe", .data = big, .deflate = true},
                               {.name = "same.txt", .data = "first"},
                               {.name = "same.txt", .data = "second"},
                               {.name = "./dot/./x.txt", .data = "x"},
                           });
    // The client path is written with a slash although the archive stores it with a backslash, so
    // it can only be found once the name has been normalised.
    ASSERT_TRUE(extract_archive(t / "a.zip", t / "out", "bin/game.exe"));
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, char>{{"bin", 'd'},
                                                              {"bin/game.exe", 'f'},
                                                              {"dir", 'd'},
                                                              {"dir2", 'd'},
                                                              {"dir2/f.txt", 'f'},
                                                              {"dot", 'd'},
                                                              {"dot/x.txt", 'f'},
                                                              {"same.txt", 'f'}}));
    EXPECT_EQ(read_file(t / "out/dir2/f.txt"), "deflated text");
    EXPECT_EQ(read_file(t / "out/bin/game.exe"), big);
    EXPECT_EQ(read_file(t / "out/same.txt"), "second");
    struct stat st{};
    ASSERT_EQ(::stat((t / "out/bin/game.exe").c_str(), &st), 0);
    // The archive item asks for no mode here; the client file must still come out with the owner's
    // execute bit.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(ExtractZip, UnsafeNamesAreSkippedOrRefused) {
    TempDir t;
    // Skipped (with a warning) and the extraction goes on.
    write_zip(t / "skip.zip", {
                                  {.name = "../evil.txt", .data = "e"},
                                  {.name = "a/../../evil2.txt", .data = "e"},
                                  {.name = "/abs.txt", .data = "e"},
                                  {.name = "\\abs2.txt", .data = "e"},
                                  {.name = "D:/drive.txt", .data = "e"},
                                  {.name = "ok.txt", .data = "fine"},
                              });
    {
        // The capture lives in its own block so that it sees the warnings of this one extraction
        // only.
        qh::log::LogCapture capture;
        ASSERT_TRUE(extract_zip(t / "skip.zip", t / "stage/out"));
        // Five of the six names climb out of the folder, are absolute or carry a drive letter.
        // Each gives one warning, and ok.txt after them is still extracted.
        EXPECT_EQ(capture.count("WARN quillhaven_launcher_lib::install::extractor: skipping zip entry with unsafe name: "), 5u);
        EXPECT_EQ(capture.count("skipping zip entry with unsafe name: ../evil.txt"), 1u);
    }
    // The output is one level below stage, so the whole of stage is listed: "../evil.txt", if
    // followed, would appear as stage/evil.txt beside out.
    EXPECT_EQ(tree(t / "stage"), (std::map<std::string, char>{{"out", 'd'}, {"out/ok.txt", 'f'}}));

    // Refused by the relative path rule: the extraction stops there.
    const std::pair<std::string, std::string> refused[] = {
        {"a/../b.txt", "unsafe zip entry path 'a/../b.txt': "},
        {"con.txt", "unsafe zip entry path 'con.txt': "},
        {"dir/name.", "unsafe zip entry path 'dir/name.': "},
        {"trailing /x", "unsafe zip entry path 'trailing /x': "},
    };
    // These names stay inside the output folder and so pass the first check, but break the
    // stricter rule for relative paths. "a/../b.txt" would end at b.txt and is refused all the
    // same, whereas "a/../../evil2.txt" above climbs out and is merely skipped.
    for (const auto& [name, prefix] : refused) {
        fs::remove_all(t / "stage");
        write_zip(t / "bad.zip", {{.name = "first.txt", .data = "1"}, {.name = name, .data = "x"}});
        auto r = extract_zip(t / "bad.zip", t / "stage/out");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        // rfind with position 0 is a starts-with test. The reason after the colon is left open, so
        // its wording may change without breaking this.
        EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
        // first.txt comes before the refused entry and stays on disk: a failed extraction does not
        // remove what it has already written.
        EXPECT_EQ(tree(t / "stage"), (std::map<std::string, char>{{"out", 'd'}, {"out/first.txt", 'f'}}));
    }
}

TEST(ExtractZip, LinksAndDevicesBecomeRegularFilesAndPlantedLinksAreNotFollowed) {
    TempDir t;
    // The octal modes mark the entries as a symbolic link, a character device and a regular file
    // with the setuid bit. The kind is ignored on extraction, so the link's target path simply
    // becomes the content of a regular file.
    write_zip(t / "l.zip", {
                               {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777},
                               {.name = "dev", .data = "", .unix_mode = 0020644},
                               {.name = "setuid", .data = "s", .unix_mode = 0104777},
                           });
    ASSERT_TRUE(extract_zip(t / "l.zip", t / "out"));
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, char>{{"dev", 'f'}, {"link", 'f'}, {"setuid", 'f'}}));
    EXPECT_EQ(read_file(t / "out/link"), "/etc/passwd");
    struct stat st{};
    ASSERT_EQ(::stat((t / "out/setuid").c_str(), &st), 0);
    // The stored mode 0104777 has both bits set, so they must have been dropped on the way to
    // disk.
    EXPECT_FALSE(st.st_mode & (S_ISUID | S_IWOTH));

    // A link already standing in the staging folder is not written through.
    fs::create_directories(t / "outside");
    fs::create_directories(t / "stage");
    fs::create_directory_symlink(t / "outside", t / "stage/sub");
    // This link dangles, as outside/f.txt does not exist. Opening it for writing in the usual way
    // would create the target, so the check at the end would find a file in outside.
    fs::create_symlink(t / "outside/f.txt", t / "stage/f.txt");
    write_zip(t / "p.zip", {{.name = "sub/x.txt", .data = "x"}});
    auto r = extract_zip(t / "p.zip", t / "stage");
    ASSERT_FALSE(r);
    // The folder sub exists only as a link. Were it followed, x.txt would land in outside and the
    // extraction would succeed.
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    write_zip(t / "q.zip", {{.name = "f.txt", .data = "x"}});
    ASSERT_FALSE(extract_zip(t / "q.zip", t / "stage"));
    // One check covers both archives: neither the linked folder nor the linked file let a byte
    // through.
    EXPECT_TRUE(fs::is_empty(t / "outside"));
}

TEST(ExtractZip, DamageEncryptionAndOtherMethodsFail) {
    TempDir t;
    const std::string data(20000, 'd');
    struct Case {
        const char* what;
        ZipItem item;
        ErrorKind kind;
        ErrorCause cause;
    };
    // Each item is sound except for one field. A wrong CRC means damage, while encryption or a
    // method that is not handled means an archive that may be intact but cannot be read, so the
    // causes differ. Stored and deflated data are both tried with the wrong CRC.
    const Case cases[] = {
        {"stored CRC", {.name = "f.bin", .data = data, .crc = 0x1234}, ErrorKind::Io, ErrorCause::DamagedArchive},
        {"deflate CRC", {.name = "f.bin", .data = data, .deflate = true, .crc = 0x1234}, ErrorKind::Io,
         ErrorCause::DamagedArchive},
        {"encrypted", {.name = "f.bin", .data = data, .flags = 1}, ErrorKind::Zip, ErrorCause::UnsupportedArchive},
        {"bzip2", {.name = "f.bin", .data = data, .method_override = 12}, ErrorKind::Zip, ErrorCause::UnsupportedArchive},
        {"lzma", {.name = "f.bin", .data = data, .method_override = 14}, ErrorKind::Zip, ErrorCause::UnsupportedArchive},
    };
    for (const auto& c : cases) {
        fs::remove_all(t / "out");
        write_zip(t / "d.zip", {c.item});
        auto r = extract_zip(t / "d.zip", t / "out");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
        EXPECT_EQ(r.error().cause(), c.cause) << c.what << ": " << r.error().display();
    }
    // After a CRC mismatch the file keeps what was written.
    write_zip(t / "d.zip", {{.name = "f.bin", .data = data, .crc = 7}});
    fs::remove_all(t / "out");
    ASSERT_FALSE(extract_zip(t / "d.zip", t / "out"));
    // The CRC is known only after the last byte, by which time all 20000 are on disk. A file that
    // is present after a failure is therefore no sign that its entry was good.
    EXPECT_EQ(read_file(t / "out/f.bin"), data);
}

// Deflate streams that end early, hold bad codes, or give more or fewer bytes than recorded;
// and one that inflates to far more than it holds, so that output comes after the input ends.
TEST(ExtractZip, DeflateStreamsAreCheckedToTheirEnd) {
    TempDir t;
    std::string text;
    // Grows past 3 * 65536 bytes, so that the data spans several buffers of 64 KiB. The number in
    // each line varies (0, 919, 838, ...), which keeps the packed stream from shrinking to almost
    // nothing.
    for (int i = 0; text.size() < 3 * 65536; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the build\n";
    const std::string packed = raw_deflate(text);
    const auto crc_of = [](const std::string& s) {
        return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    const auto size = static_cast<std::uint32_t>(text.size());
    struct Case {
        const char* what;
        std::string body;
        std::uint32_t size;
        std::string message;  // empty: it extracts
    };
    // In the last two cases the stream itself is whole and only the recorded size is 10 off, one
    // way and the other. The CRC stays that of the full text, so the size is the one thing wrong.
    const Case cases[] = {
        {"whole", packed, size, ""},
        {"cut short", packed.substr(0, packed.size() / 2), size, "truncated deflate data in zip entry"},
        {"last byte missing", packed.substr(0, packed.size() - 1), size, "truncated deflate data in zip entry"},
        {"bad block type", std::string("\xff\xff\xff\xff", 4) + packed, size, "invalid deflate data in zip entry: invalid block"},
        {"more than recorded", packed, size - 10,
         fmt::format("zip entry data longer than its recorded size {}", size - 10)},
        {"fewer than recorded", packed, size + 10,
         fmt::format("zip entry data is {} bytes, its recorded size {}", size, size + 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(t / "out");
        // The body is deflated already, so deflate is not asked for: the method is forced to 8 and
        // the bytes go in as they stand. CRC and size are given by hand because they describe the
        // unpacked text, which the builder does not see.
        write_zip(t / "d.zip", {{.name = "f.txt", .data = c.body, .method_override = 8, .crc = crc_of(text), .size = c.size}});
        auto r = extract_zip(t / "d.zip", t / "out");
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(read_file(t / "out/f.txt"), text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::Io);
            const std::string shown = r.error().display();
            EXPECT_NE(shown.find("zip entry 'f.txt': "), std::string::npos) << shown;
            // Only the end is compared, since the kind and the entry's name come before the
            // reason.
            EXPECT_TRUE(shown.ends_with(c.message)) << shown;
        }
    }
    // 8 MiB of zeros pack to roughly 8 KiB, as deflate reaches about 1032 to 1 at most. The reader
    // may thus have taken in all the input while most of the output is still to come, and must not
    // call that a truncated stream.
    const std::string zeros(8 << 20, '\0');
    write_zip(t / "z.zip", {{.name = "zeros.bin", .data = zeros, .deflate = true}});
    fs::remove_all(t / "out");
    ASSERT_TRUE(extract_zip(t / "z.zip", t / "out"));
    EXPECT_EQ(read_file(t / "out/zeros.bin"), zeros);
}

TEST(ExtractZip, NamesAreUtf8WhenFlaggedOrValidAndCp437Otherwise) {
    TempDir t;
    struct Case {
        const char* what;
        std::string stored;
        std::uint16_t flags;
        std::string on_disk;
    };
    // Flag 0x0800 declares a name as UTF-8. Without it, bytes that form valid UTF-8 are still read
    // as such, and others as CP437: in the last case 0x82 cannot begin a UTF-8 character, so it
    // becomes é and 0x9B becomes ¢. The literals are split after \xA9 because the following "e"
    // would be read as another hex digit.
    const Case cases[] = {
        {"flagged UTF-8", "donn\xC3\xA9" "es/\xE6\x97\xA5\xE6\x9C\xAC.txt", 0x0800, "donn\xC3\xA9" "es/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"unflagged but valid UTF-8", "donn\xC3\xA9" "es.txt", 0, "donn\xC3\xA9" "es.txt"},
        {"unflagged CP437", "\x82t\x82/\x9Bx.txt", 0, "\xC3\xA9t\xC3\xA9/\xC2\xA2x.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(t / "out");
        write_zip(t / "n.zip", {{.name = c.stored, .data = c.what, .flags = c.flags}});
        auto r = extract_zip(t / "n.zip", t / "out");
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        // Each file holds its case's label, so reading it back under the expected name shows that
        // the name was converted as meant.
        EXPECT_EQ(read_file(t / "out" / c.on_disk), c.what) << c.what;
    }
    // A name flagged UTF-8 that is not is a damaged entry, not a name to guess at.
    write_zip(t / "bad.zip", {{.name = "bad\xFF.txt", .data = "x", .flags = 0x0800}});
    auto bad = extract_zip(t / "bad.zip", t / "out2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Zip) << bad.error().display();
}

TEST(ExtractZip, Zip64RecordsAsInfoZipWritesThem) {
    ASSERT_EQ(qh::testing::run("command -v zip >/dev/null 2>&1"), 0) << "zip is missing (scripts/deps.sh installs it)";
    TempDir t;
    std::string big(200000, '\0');
    // A repeating pattern of the values 0 to 6, starting 0, 6, 5: it packs well, yet a shifted or
    // repeated piece would show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 7);
    write_file(t / "src/bin/game.exe", big);
    write_file(t / "src/d/readme.txt", "r");
    // -fz: Zip64 extra fields and the Zip64 end records even for small entries.
    ASSERT_EQ(qh::testing::run("cd '" + (t / "src").string() + "' && zip -q -fz -r '" + (t / "z64.zip").string() + "' ."), 0);
    ASSERT_TRUE(extract_archive(t / "z64.zip", t / "out", "bin/game.exe"));
    EXPECT_EQ(read_file(t / "out/bin/game.exe"), big);
    EXPECT_EQ(read_file(t / "out/d/readme.txt"), "r");
}

// A NUL or any other control character (U+0001 to U+001F, U+007F) anywhere in a stored
// name skips the entry whole: cut at a NUL it could name another entry's file, and no
// such name is ever created on disk.
TEST(ExtractZip, NamesWithNulOrControlCharactersAreSkippedWhole) {
    TempDir t;
    // The explicit lengths 7 and 6 keep the NUL and what follows it in the string. "bin/a\x01" is
    // split from "b.txt" because b is a hex digit and would be taken into the escape.
    const std::vector<std::string> refused = {std::string("bin/c\0x", 7), std::string("other\0", 6), "bin/a\x01" "b.txt",
                                              "tab\there", "new\nline", "unit\x1fsep", "del\x7f", "dir\x02/f"};
    std::vector<ZipItem> items = {{.name = "bin/c", .data = "the real one"}};
    for (const auto& name : refused) items.push_back({.name = name, .data = "planted"});
    write_zip(t / "ctl.zip", items);
    qh::log::LogCapture capture;
    ASSERT_TRUE(extract_zip(t / "ctl.zip", t / "out"));
    // The genuine entry comes first in the archive and later entries replace earlier ones, so a
    // name cut at its NUL would have left "planted" here.
    EXPECT_EQ(read_file(t / "out/bin/c"), "the real one");
    // The folder part counts as well: "dir\x02/f" leaves no folder behind.
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, char>{{"bin", 'd'}, {"bin/c", 'f'}}));
    EXPECT_EQ(capture.count("WARN quillhaven_launcher_lib::install::extractor: skipping zip entry with unsafe name: "),
              refused.size());
    // The whole name, its control characters escaped so that the event stays one line.
    EXPECT_EQ(capture.count("skipping zip entry with unsafe name: bin/c\\0x"), 1u);
    EXPECT_EQ(capture.count("skipping zip entry with unsafe name: bin/a\\u{1}b.txt"), 1u);
    EXPECT_EQ(capture.count("skipping zip entry with unsafe name: tab\\there"), 1u);
}

// Two entries of one path leave the later one's bytes, and the record of what was written
// names that path once, with those bytes.
TEST(ExtractZip, WrittenFilesNameEachPathOnceWithTheBytesLeft) {
    TempDir t;
    // a/x.bin is there twice with different lengths and methods, so a record that kept the first
    // entry's size or digest would not match the disk.
    write_zip(t / "dup.zip", {{.name = "a/x.bin", .data = "first"},
                              {.name = "a/", .data = ""},
                              {.name = "./b.bin", .data = "b", .deflate = true},
                              {.name = "a/x.bin", .data = "second, longer", .deflate = true},
                              {.name = "empty", .data = ""}});
    std::vector<ExtractedFile> written;
    ASSERT_TRUE(extract_zip(t / "dup.zip", t / "out", {.written = &written}));
    EXPECT_EQ(read_file(t / "out/a/x.bin"), "second, longer");
    expect_written_is_the_tree(t / "out", written);
    std::vector<std::string> paths;
    for (const auto& w : written) paths.push_back(w.path);
    // The position is that of the entry whose bytes were kept: a/x.bin stands after b.bin because
    // its second entry does. The folder entry "a/" is not recorded, "./b.bin" appears in its
    // normalised form, and the empty file is listed like the others.
    EXPECT_EQ(paths, (std::vector<std::string>{"b.bin", "a/x.bin", "empty"}));
}

TEST(ExtractZip, IoFailuresNameTheEntry) {
    TempDir t;
    // The first entry makes a regular file called a, so the second cannot have a folder of that
    // name.
    write_zip(t / "a.zip", {{.name = "a", .data = "file"}, {.name = "a/b.txt", .data = "under a file"}});
    auto r = extract_zip(t / "a.zip", t / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_NE(r.error().display().find("'a/b.txt'"), std::string::npos) << r.error().display();

    write_zip(t / "crc.zip", {{.name = "d/f.bin", .data = "data", .crc = 7}});
    auto crc = extract_zip(t / "crc.zip", t / "out2");
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error().kind(), ErrorKind::Io);
    EXPECT_NE(crc.error().display().find("'d/f.bin'"), std::string::npos) << crc.error().display();
    // The reader's failure is given the entry's name, and keeps what it means.
    EXPECT_EQ(crc.error().display().rfind("I/O error: zip entry 'd/f.bin': CRC-32 mismatch", 0), 0u) << crc.error().display();
    EXPECT_EQ(crc.error().cause(), ErrorCause::DamagedArchive);
}

// Free space as a fake file system reports it: 100 GiB in all, so the margin is 1 GiB.
ExtractOptions space_left(std::uint64_t above_margin, int* calls = nullptr) {
    ExtractOptions o;
    // Reports 1 GiB plus above_margin as free, out of 100 GiB. The margin uses up the first part,
    // so above_margin is exactly what an extraction may write. The pointer is captured by value
    // and must outlive the options; when it is null nothing is counted.
    o.disk_space = [above_margin, calls](const fs::path&) -> Result<DiskSpace> {
        if (calls) ++*calls;
        return DiskSpace{(1ull << 30) + above_margin, 100ull << 30};
    };
    return o;
}

// Entries inflated side by side must give what one after another gives: the same files, the
// failure of the entry that comes first in the archive, and warnings only for the skipped
// entries before it.
TEST(ExtractZip, SideBySideGivesTheOneByOneOutcome) {
    TempDir t;
    std::vector<ZipItem> many;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The 40 files share three folders, so several workers will need the same folder at about
        // the same time.
        const std::string name = "data/area" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
        // Sizes spread from 1000 to about 294000 bytes, for example 1000 + 7919 = 8919 for i = 1,
        // so entries do not finish in the order in which they start.
        std::string data(static_cast<std::size_t>(1000 + (i * 7919) % 300000), static_cast<char>('a' + i % 26));
        for (std::size_t k = 0; k < data.size(); k += 97) data[k] = static_cast<char>(i + k);
        // Every fourth entry is stored and the others are deflated, which mixes both ways of
        // reading.
        many.push_back({.name = name, .data = data, .deflate = i % 4 != 0});
        expected[name] = data;
    }
    write_zip(t / "many.zip", many);

    // Two damaged entries, 5 (large, so it finishes late) and 30; skipped names at 2 and 35.
    std::vector<ZipItem> damaged = many;
    damaged[5] = {.name = "data/late.bin", .data = std::string(900000, 'L'), .deflate = true, .crc = 1};
    // One stored byte is checked long before the 900000 of entry 5 are inflated, so with several
    // workers this failure is likely to be found first and must still not be the one reported.
    damaged[30] = {.name = "data/early.bin", .data = "x", .crc = 2};
    damaged[2] = {.name = "../skipped-before.txt", .data = "s"};
    damaged[35] = {.name = "../skipped-after.txt", .data = "s"};
    write_zip(t / "damaged.zip", damaged);

    // A file where a later entry needs a folder fails either way.
    write_zip(t / "clash.zip", {{.name = "a", .data = "file"}, {.name = "b.txt", .data = "b"}, {.name = "a/c.txt", .data = "c"}});

    // One worker gives the plain in-order run. The same expectations then hold for 4 and 8, which
    // is what makes the outcome independent of timing.
    for (unsigned workers : {1u, 4u, 8u}) {
        SCOPED_TRACE(workers);
        std::vector<ExtractedFile> written;
        const ExtractOptions options{.zip_workers = workers, .written = &written};
        fs::remove_all(t / "out");
        ASSERT_TRUE(extract_zip(t / "many.zip", t / "out", options));
        for (const auto& [name, data] : expected) EXPECT_EQ(read_file(t / "out" / name), data) << name;
        expect_written_is_the_tree(t / "out", written);
        // The list must follow the archive and not the order in which workers finish. The many
        // names are all distinct, so its first record belongs to entry 0.
        EXPECT_EQ(written.front().path, many.front().name);  // archive order

        fs::remove_all(t / "out");
        qh::log::LogCapture capture;
        auto r = extract_zip(t / "damaged.zip", t / "out", options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_NE(r.error().display().find("data/late.bin"), std::string::npos) << r.error().display();
        EXPECT_EQ(capture.count("skipping zip entry with unsafe name: ../skipped-before.txt"), 1u);
        // Entry 35 comes after the failure at entry 5. An in-order run would never have reached
        // it, so its warning must be held back even if a worker has already looked at the name.
        EXPECT_EQ(capture.count("skipping zip entry with unsafe name: ../skipped-after.txt"), 0u);

        fs::remove_all(t / "out");
        auto clash = extract_zip(t / "clash.zip", t / "out", options);
        ASSERT_FALSE(clash);
        EXPECT_EQ(clash.error().kind(), ErrorKind::Io);
        EXPECT_NE(clash.error().display().find("a/c.txt"), std::string::npos) << clash.error().display();
    }
}

TEST(ExtractArchive, StopsBeforeFreeSpaceFallsUnderTheMargin) {
    TempDir t;
    const std::string big(400000, 'z');
    // 400000 equal bytes take up very little space in the archive, so a check against the packed
    // size would let this pass. It has to count what is unpacked.
    write_zip(t / "big.zip", {{.name = "bin/game.exe", .data = big, .deflate = true}});
    // 300000 bytes above the margin are 100000 too few for the file; the 500000 given further down
    // leave 100000 over.
    auto r = extract_archive(t / "big.zip", t / "out", "bin/game.exe", space_left(300000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // The refusal names the entry itself: no "zip entry" prefix is put before it.
    EXPECT_EQ(r.error().display().rfind("I/O error: not enough disk space to extract 'bin/game.exe'", 0), 0u)
        << r.error().display();
    EXPECT_EQ(r.error().cause(), ErrorCause::NoDiskSpace);
    int calls = 0;
    fs::remove_all(t / "out");
    EXPECT_TRUE(extract_archive(t / "big.zip", t / "out", "bin/game.exe", space_left(500000, &calls)));
    // Shows that the fake file system was really asked, so the success above does not come from
    // skipping the check. How often it is asked is left open.
    EXPECT_GE(calls, 1);

    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    write_file(t / "src/bin/game.exe", big);
    ASSERT_EQ(qh::testing::run("cd '" + (t / "src").string() + "' && 7zz a -t7z -bso0 -bsp0 '" + (t / "big.7z").string() +
                               "' . >/dev/null 2>&1"),
              0);
    fs::remove_all(t / "out");
    // The same shortage must give the same cause through the 7z reader, even if the text before
    // the refusal differs.
    auto s = extract_archive(t / "big.7z", t / "out", "bin/game.exe", space_left(300000));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find("not enough disk space to extract 'bin/game.exe'"), std::string::npos)
        << s.error().display();
    EXPECT_EQ(s.error().cause(), ErrorCause::NoDiskSpace);
}

TEST(RequireClientExe, PresentAbsentOrFolder) {
    TempDir t;
    write_file(t / "bin/game.exe", "x");
    auto ok = require_client_exe(t.path(), "bin/game.exe");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, t.path() / "bin" / "game.exe");
    // Only presence is asked for: a folder at the given path is accepted.
    EXPECT_TRUE(require_client_exe(t.path(), "bin"));
    auto missing = require_client_exe(t.path(), "bin/other.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::MissingClientExe);
    EXPECT_EQ(missing.error().display(), "Client executable 'bin/other.exe' missing after extract");

    write_zip(t / "a.zip", {{.name = "readme.txt", .data = "r"}});
    // The extraction itself goes well, and extract_archive then looks for the client file and
    // fails with the same kind as the direct call above.
    auto r = extract_archive(t / "a.zip", t / "out", "bin/game.exe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::MissingClientExe);
}

TEST(ValidateExtractedTree, RefusesNamesTheRuleRefuses) {
    TempDir t;
    write_file(t / "root/ok/file.txt", "x");
    // The same tree passes first, so the refusal below can only come from the file that is added
    // next. aux is a device name on Windows, whatever its extension.
    EXPECT_TRUE(validate_extracted_tree(t / "root", t / "root"));
    write_file(t / "root/ok/aux.txt", "x");
    auto r = validate_extracted_tree(t / "root", t / "root");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("unsafe extracted path 'ok/aux.txt': ", 0), 0u) << r.error().display();
    fs::remove(t / "root/ok/aux.txt");
    write_file(t / "root/zz.txt", "x");
    // The first argument is the root that paths must lie under and the second is the folder that
    // is walked. Walking root meets zz.txt, which is not below root/ok, and so the prefix is not
    // found.
    auto escaped = validate_extracted_tree(t / "root/ok", t / "root");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().display(), "extract path escaped root: prefix not found");
}

// ---- 7z, made with Debian's 7zz at test time ----

std::string make_7z(const TempDir& t, const std::string& name, const std::string& switches) {
    const fs::path out = t / name;
    // The command "a" adds to an archive that is already there, so a previous one of the same name
    // would keep its entries.
    fs::remove(out);
    // Run from inside src so that the stored names are relative to it. The paths are quoted but
    // the switches are not, so one string can carry several of them.
    const std::string cmd = "cd '" + (t / "src").string() + "' && 7zz a -t7z -bso0 -bsp0 " + switches + " '" +
                            out.string() + "' . >/dev/null 2>&1";
    // An empty string stands for failure, which callers assert on before they use the path.
    return qh::testing::run(cmd) == 0 ? out.string() : std::string();
}

void fill_source(const TempDir& t) {
    std::string code;
    // Runs through all values from 0 to 250 and then repeats, so the file holds NULs and bytes
    // above 0x7F and still packs well.
    for (int i = 0; i < 40000; ++i) code += static_cast<char>((i * 7919) % 251);
    write_file(t / "src/bin/game.exe", code);
    write_file(t / "src/data/readme.txt", std::string(5000, 'r'));
    // A folder without files exists only through its own entry in the archive, so it shows whether
    // such entries are honoured.
    fs::create_directories(t / "src/empty");
}

TEST(Extract7z, MethodAndFilterMatrix) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    struct Method {
        const char* name;
        const char* switches;
        bool must_work;  // the reader decodes it on every supported platform
    };
    // The methods and filters the launcher promises, then multi-stream BCJ2 and Deflate.
    const Method methods[] = {
        {"Copy", "-m0=Copy", true},          {"LZMA", "-m0=LZMA", true},
        {"LZMA2", "-m0=LZMA2", true},        {"PPMd", "-m0=PPMd", true},
        {"BZip2", "-m0=BZip2", true},        {"Delta", "-mf=Delta:4", true},
        {"BCJ x86", "-mf=BCJ", true},        {"BCJ PowerPC", "-mf=PPC", true},
        {"BCJ IA-64", "-mf=IA64", true},     {"BCJ ARM", "-mf=ARM", true},
        {"BCJ ARM Thumb", "-mf=ARMT", true}, {"BCJ SPARC", "-mf=SPARC", true},
        {"ARM64", "-mf=ARM64", false},       {"RISC-V", "-mf=RISCV", false},
    };
    std::string matrix;
    for (const auto& m : methods) {
        const std::string archive = make_7z(t, "m.7z", m.switches);
        ASSERT_FALSE(archive.empty()) << "7zz could not make " << m.name;
        fs::remove_all(t / "out");
        auto r = extract_archive(archive, t / "out", "bin/game.exe");
        // Methods without must_work may go either way: the content must be right, or the error
        // must say that the method is unsupported. Wrong bytes or a failure that sounds like
        // damage is accepted for neither kind.
        if (r) {
            EXPECT_EQ(read_file(t / "out/bin/game.exe"), read_file(t / "src/bin/game.exe")) << m.name;
            EXPECT_EQ(read_file(t / "out/data/readme.txt"), std::string(5000, 'r')) << m.name;
            EXPECT_TRUE(fs::is_directory(t / "out/empty")) << m.name;
            matrix += std::string(m.name) + ": works\n";
        } else {
            EXPECT_FALSE(m.must_work) << m.name << ": " << r.error().display();
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
            EXPECT_EQ(r.error().display().rfind("7z extract: unsupported ", 0), 0u) << m.name << ": " << r.error().display();
            matrix += std::string(m.name) + ": " + r.error().display() + "\n";
        }
    }
    // Methods that the reader could decode but the launcher does not support, each with its
    // header compressed and plain.
    const std::pair<const char*, const char*> refused[] = {
        {"-m0=Deflate", "7z extract: unsupported compression method Deflate (04 01 08)"},
        {"-m0=Deflate -mhc=off", "7z extract: unsupported compression method Deflate (04 01 08)"},
        {"-m0=Deflate64", "7z extract: unsupported compression method Deflate64 (04 01 09)"},
        {"-mf=BCJ2", "7z extract: unsupported compression method BCJ2 (03 03 01 1B): a coder with several streams"},
        {"-mf=BCJ2 -mhc=off", "7z extract: unsupported compression method BCJ2 (03 03 01 1B): a coder with several streams"},
    };
    for (const auto& [sw, message] : refused) {
        const std::string archive = make_7z(t, "r.7z", sw);
        ASSERT_FALSE(archive.empty()) << sw;
        fs::remove_all(t / "out");
        auto r = extract_archive(archive, t / "out", "bin/game.exe");
        ASSERT_FALSE(r) << sw;
        EXPECT_EQ(r.error().display(), message) << sw;
        // The refusal has to come before the client file is created, so nothing half decoded is
        // left under its name.
        EXPECT_FALSE(fs::exists(t / "out/bin/game.exe")) << sw;
    }
    ::testing::Test::RecordProperty("sevenz_matrix", matrix);
    // Printed and also recorded as a test property, so that the outcome of the optional methods
    // can be read even when the test passes.
    std::cout << "7z method matrix on this platform:\n" << matrix;
}

TEST(Extract7z, EncryptedArchivesFail) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    // The first switch encrypts the content only, so the list of entries can still be read; with
    // -mhe=on the header is encrypted too. Both must be reported as unsupported and not as
    // damaged.
    for (const char* sw : {"-pSECRET", "-pSECRET -mhe=on"}) {
        const std::string archive = make_7z(t, "e.7z", sw);
        ASSERT_FALSE(archive.empty());
        fs::remove_all(t / "out");
        auto r = extract_archive(archive, t / "out", "bin/game.exe");
        ASSERT_FALSE(r) << sw;
        EXPECT_EQ(r.error().display().rfind("7z extract: ", 0), 0u) << r.error().display();
        EXPECT_EQ(r.error().cause(), ErrorCause::UnsupportedArchive) << r.error().display();
    }
}

TEST(Extract7z, LinksAreNeverCreated) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    fs::create_directories(t / "elsewhere");
    // One link points to a folder that exists, the other to a file, as the reader might treat the
    // two differently. With -snl they are stored as links and not as what they point to.
    fs::create_symlink(t / "elsewhere", t / "src/dirlink");
    fs::create_symlink("/etc/passwd", t / "src/filelink");
    // Solid, and one folder per file (the reader then decodes folders side by side).
    for (const char* sw : {"-snl", "-snl -ms=off"}) {
        SCOPED_TRACE(sw);
        const std::string archive = make_7z(t, "l.7z", sw);
        ASSERT_FALSE(archive.empty());
        fs::remove_all(t / "out");
        // Links are left out without failing the extraction, so the other files must still arrive.
        ASSERT_TRUE(extract_archive(archive, t / "out", "bin/game.exe"));
        for (const auto& [path, kind] : tree(t / "out")) EXPECT_NE(kind, 'l') << path;
        // symlink_status does not follow the link. A plain exists would be false for a dangling
        // link and miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "out/filelink")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "out/dirlink")));
        EXPECT_EQ(read_file(t / "out/data/readme.txt"), std::string(5000, 'r'));
    }
}

TEST(Extract7z, NonAsciiNamesInstall) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    write_file(t / "src/donn\xC3\xA9" "es.txt", "d");
    // 7z stores names as UTF-16. The file name here is U+1F3AE, which lies above U+FFFF and so
    // takes a surrogate pair, while its folder's characters need one unit each.
    write_file(t / "src/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\xAE.txt", "e");
    for (const char* sw : {"", "-mhc=off"}) {
        const std::string archive = make_7z(t, "u.7z", sw);
        ASSERT_FALSE(archive.empty());
        fs::remove_all(t / "out");
        auto r = extract_archive(archive, t / "out", "bin/game.exe");
        ASSERT_TRUE(r) << sw << ": " << r.error().display();
        EXPECT_EQ(read_file(t / "out/donn\xC3\xA9" "es.txt"), "d");
        EXPECT_EQ(read_file(t / "out/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\xAE.txt"), "e");
    }
}

TEST(Extract7z, TruncatedArchiveIsReportedAsDamage) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    const std::string archive = make_7z(t, "t.7z", "");
    ASSERT_FALSE(archive.empty());
    const std::string whole = read_file(archive);
    // A 7z file starts with a fixed 32 bytes that point to the header at its end, so any cut loses
    // part of that header. Keeping 40 bytes leaves the start intact and almost nothing else.
    for (std::size_t keep : {whole.size() / 2, whole.size() - 10, std::size_t{40}}) {
        write_file(t / "cut.7z", whole.substr(0, keep));
        fs::remove_all(t / "out");
        auto r = extract_archive(t / "cut.7z", t / "out", "bin/game.exe");
        ASSERT_FALSE(r) << keep;
        EXPECT_EQ(r.error().display().rfind("7z extract: ", 0), 0u) << r.error().display();
        // A header that cannot be read must not be mistaken for a method that is not supported,
        // since that would blame the archive's format for a broken download.
        EXPECT_EQ(r.error().display().find("unsupported"), std::string::npos) << r.error().display();
        EXPECT_EQ(r.error().cause(), ErrorCause::DamagedArchive) << r.error().display();
    }
}

// Renames a stored name in an uncompressed 7z header ("xx" -> "..") and fixes both CRCs.
bool patch_7z_name(const fs::path& path) {
    std::string s = read_file(path);
    if (s.size() < 32) return false;
    // Reads a little-endian number from its highest byte down, shifting what it has by 8 each
    // time.
    auto le64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
        return v;
    };
    // The start header holds the end header's offset at 12 and its size at 20. The offset counts
    // from the end of the 32-byte start header, hence the 32 + off in what follows.
    const std::uint64_t off = le64(12), size = le64(20);
    if (32 + off + size > s.size()) return false;
    // "xx/" in UTF-16LE, six bytes with their NULs. The slash makes it match the file's path and
    // not the entry of the folder xx, and the search starts at the header so that file content
    // cannot match. Names are plain bytes there only when the archive was made with -mhc=off.
    const std::string needle("x\0x\0/\0", 6);
    const auto at = s.find(needle, 32 + off);
    if (at == std::string::npos) return false;
    s[at] = '.';
    // Two bytes on is the second character, because each takes two bytes. "xx/evil.txt" has now
    // become "../evil.txt" at the same length, so no offset in the header changes.
    s[at + 2] = '.';
    auto put32 = [&](std::size_t at2, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at2 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // This has to come before the next line: the header's CRC is kept at 28, inside the 20 bytes
    // from 12 to 31 that the CRC at 8 covers. In the other order the start header would no longer
    // match its own checksum.
    put32(28, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 32 + off), static_cast<uInt>(size))));
    put32(8, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 20)));
    std::ofstream(path, std::ios::binary) << s;
    return true;
}

TEST(Extract7z, ClimbingNameWritesNothingOutside) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    // a.txt and zz.txt surround the patched entry, so the archive has harmless names as well, and
    // a.txt is the client file asked for below.
    write_file(t / "src/a.txt", "a");
    write_file(t / "src/xx/evil.txt", "evil");
    write_file(t / "src/zz.txt", "z");
    for (const char* sw : {"-m0=Copy -mhc=off", "-m0=Copy -mhc=off -ms=off"}) {
        SCOPED_TRACE(sw);
        const std::string archive = make_7z(t, "c.7z", sw);
        ASSERT_FALSE(archive.empty());
        // Without this the archive would be an ordinary one, so a name that was not found has to
        // stop the test here.
        ASSERT_TRUE(patch_7z_name(archive));
        fs::remove_all(t / "stage");
        auto r = extract_archive(archive, t / "stage/out", "a.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind("unsafe extracted path '../evil.txt': ", 0), 0u) << r.error().display();
        EXPECT_FALSE(fs::exists(t / "stage/evil.txt"));
        // Everything under stage must begin with "out", which also catches an escaped file or
        // folder under some other name than the one checked above.
        for (const auto& [path, kind] : tree(t / "stage")) EXPECT_EQ(path.rfind("out", 0), 0u) << path;
    }
}

// A control character in a 7z entry's name stops the unpacking as any unsafe name does,
// before anything is written for that entry, whichever way the entries are written.
TEST(Extract7z, ControlCharactersInANameAreRefused) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    for (const std::string name : {"a\x01" "b.txt", "tab\tname", "del\x7f", "line\nbreak"}) {
        SCOPED_TRACE(name);
        // The file with the previous round's name would otherwise be packed again and could be the
        // one refused.
        fs::remove_all(t / "src");
        write_file(t / "src/bin/game.exe", std::string(70000, 'g'));
        write_file(t / "src/data" / name, "planted");
        write_file(t / "src/zz.txt", "z");
        const std::string archive = make_7z(t, "ctl.7z", "-m0=Copy -mhc=off -ms=off");
        ASSERT_FALSE(archive.empty());
        // One worker and several take different routes to the disk, and both must check the name
        // first.
        for (unsigned workers : {1u, 4u}) {
            fs::remove_all(t / "out");
            auto r = extract_7z(archive, t / "out", {.sevenz_workers = workers});
            ASSERT_FALSE(r) << workers;
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
            // The error shows the name with its raw control character, unlike the escaped form in
            // the zip reader's warning.
            EXPECT_EQ(r.error().display(), "unsafe extracted path 'data/" + name + "': contains a control character");
            EXPECT_FALSE(fs::exists(t / "out/data" / name));
        }
    }
}

// An archive held in memory, for calling the layout reader without a file.
struct BytesSource final : SevenZipSource {
    explicit BytesSource(std::string b) : bytes(std::move(b)) {}
    std::uint64_t size() const override { return bytes.size(); }
    bool read_at(std::uint64_t offset, void* out, std::size_t length) const override {
        // Compares the length with what is left after the offset, as offset + length could wrap
        // round. A read is all or nothing: one that goes past the end copies no bytes.
        if (offset > bytes.size() || bytes.size() - offset < length) return false;
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    }
    std::string bytes;
};

// 7zz's own listing says which block (folder) holds each file; the layout must agree, for
// solid, blocked and non-solid archives, with empty files and folders among the entries.
TEST(Extract7z, LayoutAgreesWithTheArchiversListing) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    write_file(t / "src/data/empty.bin", "");
    for (int i = 0; i < 9; ++i) write_file(t / ("src/data/set/f" + std::to_string(i)), std::string(1000 + 3000 * i, char('a' + i)));
    // In order: 7zz's default grouping, a folder per file, up to three files per folder, a folder
    // per file with a plain header, and up to two uncompressed files per folder.
    for (const char* sw : {"", "-ms=off", "-ms=3f", "-ms=off -mhc=off", "-m0=Copy -ms=2f"}) {
        SCOPED_TRACE(sw);
        const std::string archive = make_7z(t, "layout.7z", sw);
        ASSERT_FALSE(archive.empty());
        const std::string listing = t / "listing.txt";
        ASSERT_EQ(qh::testing::run("7zz l -slt '" + archive + "' > '" + listing + "'"), 0);
        // Per entry after the "----------" line: Size, then Block (empty for no stream).
        std::vector<std::pair<std::uint64_t, std::string>> expected;
        std::istringstream in(read_file(listing));
        // The listing begins with the archive's own properties, which must not be counted as an
        // entry.
        bool entries = false;
        std::uint64_t size = 0;
        for (std::string line; std::getline(in, line);) {
            if (line == "----------") entries = true;
            if (!entries) continue;
            if (line.rfind("Size = ", 0) == 0) size = std::stoull(line.substr(7));
            // An entry is complete at its Block line. Size is printed before it, so size then
            // holds this entry's value.
            if (line.rfind("Block = ", 0) == 0) expected.emplace_back(size, line.substr(8));
        }
        const BytesSource src(read_file(archive));
        auto layout = read_7z_layout(src);
        ASSERT_TRUE(layout) << layout.error().text;
        // There are two layers: the call has to succeed, and the optional inside it has to hold a
        // layout.
        ASSERT_TRUE(layout->has_value());
        ASSERT_EQ((*layout)->files.size(), expected.size());
        std::set<std::string> blocks;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& f = (*layout)->files[i];
            EXPECT_EQ(f.size, expected[i].first) << i;
            // A file without data belongs to no folder, and its Block is empty in the listing, so
            // it is compared as an empty string. Its folder field is not looked at.
            EXPECT_EQ(f.has_stream ? std::to_string(f.folder) : std::string(), expected[i].second) << i;
            if (f.has_stream) blocks.insert(expected[i].second);
        }
        // The distinct blocks seen must account for every folder, so an extra folder that no file
        // uses fails here.
        EXPECT_EQ((*layout)->folders.size(), blocks.size());
    }
}

// Folders unpacked side by side must give what one after another gives: the same tree, and
// the failure of the damaged entry that comes first in the archive.
TEST(Extract7z, SideBySideGivesTheInOrderOutcome) {
    ASSERT_TRUE(have_7zz()) << "7zz is missing (scripts/deps.sh installs Debian's 7zip)";
    TempDir t;
    fill_source(t);
    write_file(t / "src/data/empty.bin", "");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 24; ++i) {
        // Sizes differ widely, for example 2000 + 134623 = 136623 bytes for i = 17, so that
        // folders take different times to unpack.
        std::string data(static_cast<std::size_t>(2000 + (i * 7919) % 200000), '\0');
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * (i + 3)) ^ (k >> 7) ^ i);
        // A marker each file has once, to find its bytes in an uncompressed archive.
        data.replace(0, 12, "MARK" + std::to_string(1000 + i) + "MARK");
        const std::string name = "data/area" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
        write_file(t / "src" / name, data);
        files[name] = data;
    }
    // The three archives differ in how folders are cut: one file each, up to four files each, and
    // one uncompressed file each. The last serves for the damage, because a file's bytes can be
    // found in it as they are.
    const std::string packed = make_7z(t, "many.7z", "-ms=off");
    const std::string blocked = make_7z(t, "blocked.7z", "-ms=4f");
    const std::string copy = make_7z(t, "copy.7z", "-m0=Copy -ms=off");
    ASSERT_FALSE(packed.empty() || blocked.empty() || copy.empty());
    // Two damaged files: f17, small, and f5, which is large and so goes to a reader first.
    std::string bytes = read_file(copy);
    for (const char* mark : {"MARK1005MARK", "MARK1017MARK"}) {
        const auto at = bytes.find(mark);
        ASSERT_NE(at, std::string::npos);
        // 100 bytes on lies past the marker and inside the same file, as the smallest holds 2000.
        // XOR with a value other than zero is certain to change the byte, and in a copied stream
        // only the digest can tell.
        bytes[at + 100] ^= 0x55;
    }
    write_file(t / "damaged.7z", bytes);

    std::optional<std::string> in_order_failure;
    // The 1 has to come first: its failure becomes the reference that the runs with 3 and 8
    // workers are compared with.
    for (unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        std::vector<ExtractedFile> written;
        const ExtractOptions options{.sevenz_workers = workers, .written = &written};
        for (const std::string& archive : {packed, blocked, copy}) {
            fs::remove_all(t / "out");
            auto r = extract_7z(archive, t / "out", options);
            ASSERT_TRUE(r) << archive << ": " << r.error().display();
            // The vector is not cleared here between the three archives, so extract_7z must start
            // the record afresh each time; otherwise the helper would report paths listed twice.
            expect_written_is_the_tree(t / "out", written);
            for (const auto& [name, data] : files) EXPECT_EQ(read_file(t / "out" / name), data) << name;
            EXPECT_TRUE(fs::is_regular_file(t / "out/data/empty.bin"));
            EXPECT_TRUE(fs::is_directory(t / "out/empty"));
        }
        fs::remove_all(t / "out");
        auto r = extract_7z(t / "damaged.7z", t / "out", options);
        ASSERT_FALSE(r);
        if (!in_order_failure) in_order_failure = r.error().display();
        EXPECT_EQ(r.error().display(), *in_order_failure);
        // Files in folders before the first damaged one are whole.
        EXPECT_EQ(read_file(t / "out/data/area1/f1.bin"), files["data/area1/f1.bin"]);
    }
}

// ---- 7z LZMA2 streams decoded in stretches ----

class StringSource final : public SevenZipSource {
public:
    // Takes the bytes by value and keeps its own copy, so a source can be built from a temporary
    // such as "HEAD" + good.
    explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, void* out, std::size_t length) const override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        std::memcpy(out, bytes_.data() + offset, length);
        return true;
    }

private:
    std::string bytes_;
};

TEST(Lzma2Runs, ChunkHeadersGiveTheStretchesOrARefusal) {
    // Chunks: 01 uncompressed with reset (3 bytes), C0 LZMA with new properties (10 out of 4),
    // 02 uncompressed (1), A0 LZMA with state reset (5 out of 2), E0 LZMA with reset and
    // properties (7 out of 3), end.
    const std::string c1("\x01\x00\x02" "abc", 6);
    // Sizes are stored big-endian and one less than they are: 00 09 means 10 bytes unpacked and 00
    // 03 means 4 packed. The byte 5D after them holds the LZMA properties.
    const std::string c2("\xC0\x00\x09\x00\x03\x5D" "pppp", 10);
    const std::string c3("\x02\x00\x00" "x", 4);
    const std::string c4("\xA0\x00\x04\x00\x01" "qq", 7);
    const std::string c5("\xE0\x00\x06\x00\x02\x5D" "rrr", 9);
    const std::string end("\x00", 1);
    const std::string good = c1 + c2 + c3 + c4 + c5 + end;
    {
        // The four bytes of "HEAD" stand for what comes before the stream in an archive, so an
        // offset counted from the stream instead of from the source would be wrong by 4.
        auto runs = lzma2_runs(StringSource("HEAD" + good), 4, good.size(), 26);
        ASSERT_TRUE(runs) << runs.error();
        // A stretch begins where the dictionary is reset, as only there can decoding start without
        // earlier output. That is so for c1 and c5; c2 brings new properties and c4 resets the
        // state, but both still need the dictionary before them.
        ASSERT_EQ(runs->size(), 2u);
        EXPECT_EQ((*runs)[0].packed_offset, 4u);
        EXPECT_EQ((*runs)[0].packed_size, c1.size() + c2.size() + c3.size() + c4.size());
        EXPECT_EQ((*runs)[0].unpacked_offset, 0u);
        // 3 + 10 + 1 + 5 = 19, and the 7 of c5 make up the 26 that were announced.
        EXPECT_EQ((*runs)[0].unpacked_size, 19u);
        EXPECT_EQ((*runs)[1].packed_offset, 4 + good.size() - c5.size() - 1);
        // The end marker belongs to no stretch: the packed size is that of c5 alone.
        EXPECT_EQ((*runs)[1].packed_size, c5.size());
        EXPECT_EQ((*runs)[1].unpacked_offset, 19u);
        EXPECT_EQ((*runs)[1].unpacked_size, 7u);
    }
    struct Case {
        const char* what;
        std::string stream;
        std::uint64_t packed, unpacked;
    };
    // Each stream breaks one rule, or is sound and comes with a size that is not its own: the good
    // one unpacks to 26, so 27 and 25 are both refused. Where a chunk passes the end, c2 runs from
    // byte 6 to 16 of a stream said to be 12 long.
    const Case bad[] = {
        {"no end marker", c1 + c2, (c1 + c2).size(), 13},
        {"empty", "", 0, 0},
        {"bad control byte", c1 + std::string("\x03\x00\x00" "y", 4) + end, 11, 4},
        {"first chunk keeps the dictionary", c3 + end, 5, 1},
        {"first LZMA chunk without reset", std::string("\x80\x00\x00\x00\x00" "z", 6) + end, 7, 1},
        {"LZMA chunk after a reset without properties", c1 + c4 + end, 14, 8},
        {"chunk past the stream's end", c1 + c2 + end, 12, 13},
        {"header cut short", c1 + std::string("\xE0\x00", 2), 8, 13},
        {"stream shorter than its size", good, good.size(), 27},
        {"stream longer than its size", good, good.size(), 25},
        {"stream beyond the file", good, good.size() + 10, 26},
    };
    for (const auto& c : bad) {
        auto runs = lzma2_runs(StringSource("HEAD" + c.stream), 4, c.packed, c.unpacked);
        EXPECT_FALSE(runs) << c.what;
        if (!runs) {
            EXPECT_EQ(runs.error().rfind("damaged archive: ", 0), 0u) << c.what << ": " << runs.error();
        }
    }
}

// Deterministic bytes, alternating 64 KiB that LZMA2 stores as they are and 64 KiB it packs.
std::string mixed_bytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    // The low bit is forced on because a xorshift generator that starts at zero stays at zero.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The block number decides: bytes 0 to 65535 are letters that drift slowly through the
        // alphabet and pack well, and from 65536 on come 64 KiB of raw generator output, which
        // does not pack. x advances on every byte in both kinds.
        out[i] = (i / 65536) % 2 ? static_cast<char>(x) : static_cast<char>('a' + (i / 3 + (x & 3)) % 26);
    }
    return out;
}

// The chunks of a folder's LZMA2 stream: where each starts, its control byte, where its
// payload starts and how long it is.
struct Chunk {
    std::size_t at;
    unsigned control;
    std::size_t payload, length;
};
// Walks from control byte to control byte until the 0 that ends the stream. It uses at(), so a
// stream without that marker throws at the end of the data instead of reading past it.
std::vector<Chunk> chunks_of(const std::string& bytes, std::size_t at) {
    std::vector<Chunk> out;
    for (;;) {
        const unsigned c = static_cast<unsigned char>(bytes.at(at));
        if (c == 0) return out;
        const auto be16 = [&](std::size_t k) {
            return (std::size_t(static_cast<unsigned char>(bytes.at(k))) << 8) | static_cast<unsigned char>(bytes.at(k + 1));
        };
        if (c == 1 || c == 2) {
            // An uncompressed chunk has three bytes of header: the control byte and its size less
            // one.
            out.push_back({at, c, at + 3, be16(at + 1) + 1});
        } else {
            // Bits 5 and 6 tell what an LZMA chunk resets. From 2 up a properties byte follows,
            // which makes the header 6 bytes and not 5: C0 gives 2, A0 gives 1. The packed size is
            // at offset 3, after the unpacked one.
            const std::size_t header = ((c >> 5) & 3) >= 2 ? 6 : 5;
            out.push_back({at, c, at + header, be16(at + 3) + 1});
        }
        at = out.back().payload + out.back().length;
    }
}
// True for the chunks that reset the dictionary, which are the ones where a run can begin.
bool resets(const Chunk& c) { return c.control == 1 || c.control >= 0xE0; }

TEST(Extract7z, StretchesGiveTheInOrderOutcome) {
    ASSERT_TRUE(have_7zz()) << "7zz (Debian's 7zip, from scripts/deps.sh) makes this test's archives";
    TempDir t;
    fill_source(t);
    write_file(t / "src/data/empty.bin", "");
    std::map<std::string, std::string> files;
    const auto add = [&](const std::string& name, std::string data) {
        // Written out before the next line moves the data away.
        write_file(t / "src" / name, data);
        files[name] = std::move(data);
    };
    // Two files larger than 7zz's blocks, so that they span stretches, between small ones.
    for (int i = 0; i < 30; ++i)
        add("data/area" + std::to_string(i % 4) + "/s" + std::to_string(i) + ".bin",
            mixed_bytes(static_cast<std::size_t>(1000 + (i * 7919) % 90000), static_cast<std::uint64_t>(i + 1)));
    add("data/packs/big0.pak", mixed_bytes(5 << 20, 100));
    add("data/packs/big1.pak", mixed_bytes(3 << 20, 101));
    // 7zz chooses its block size by the dictionary size, so 1 MiB gives blocks small enough for
    // this data to fill several. Without more than one block there would be a single dictionary
    // reset and nothing to split.
    const std::string solid = make_7z(t, "solid.7z", "-md=1m -mmt=on");
    const std::string plain = make_7z(t, "plain.7z", "-mf=off -md=1m -mmt=on");
    ASSERT_FALSE(solid.empty() || plain.empty());

    // Damage, found through the stream's chunks: a stored chunk's byte late in the stream (the
    // file's digest then differs), a packed chunk's bytes early in it, both at once, and a
    // control byte no stream has.
    const std::string bytes = read_file(solid);
    auto layout = read_7z_layout(StringSource(bytes));
    ASSERT_TRUE(layout && *layout);
    // Picks the largest LZMA2 folder, the one with the most runs to offer. The pointer leads into
    // layout, which has to stay alive for as long as it is used.
    const SevenZipLayout::Folder* big = nullptr;
    for (const auto& f : (*layout)->folders)
        if (f.lzma2_props && (!big || f.size > big->size)) big = &f;
    ASSERT_NE(big, nullptr);
    const auto chunks = chunks_of(bytes, big->packed_offset);
    // Indexes into chunks, not byte offsets.
    std::vector<std::size_t> run_starts;
    for (std::size_t k = 0; k < chunks.size(); ++k)
        if (resets(chunks[k])) run_starts.push_back(k);
    // Three are needed because the damage goes into the first, the third and the last run.
    ASSERT_GE(run_starts.size(), 3u) << "7zz wrote no multi-block stream";
    std::optional<std::size_t> stored_late, packed_early, header_late;
    // Looks from the last run on for an uncompressed chunk. A changed byte there decodes without
    // complaint, so only the file's digest shows it.
    for (std::size_t k = run_starts[run_starts.size() - 1]; k < chunks.size() && !stored_late; ++k)
        if (chunks[k].control <= 2) stored_late = chunks[k].payload + chunks[k].length / 2;
    // Stays within the first run. The chunk has to be longer than 64 bytes so that its middle and
    // the byte after it are both payload.
    for (std::size_t k = 0; k < run_starts[1] && !packed_early; ++k)
        if (chunks[k].control >= 0x80 && chunks[k].length > 64) packed_early = chunks[k].payload + chunks[k].length / 2;
    // The second chunk of the third run, so the walk from header to header gets through two whole
    // runs before it fails.
    header_late = chunks[run_starts[2] + 1].at;
    ASSERT_TRUE(stored_late && packed_early);
    const auto damaged = [&](const std::string& name, std::vector<std::pair<std::size_t, unsigned char>> edits) {
        std::string b = bytes;
        // An edit is a mask to XOR with, except 0x03, which is written as it is: the aim there is
        // a control byte of exactly that value, whatever stood before. 0x03 can therefore not be
        // used as a mask.
        for (auto [at, x] : edits) b[at] = static_cast<char>(x == 0x03 ? 0x03 : b[at] ^ x);
        write_file(t / name, b);
        return (t / name).string();
    };
    struct Damaged {
        std::string archive;
        bool split;  // whether the stretches can still be found
    };
    const Damaged damages[] = {
        {damaged("stored.7z", {{*stored_late, 0x55}}), true},
        {damaged("packed.7z", {{*packed_early, 0x55}, {*packed_early + 1, 0xAA}}), true},
        {damaged("both.7z", {{*stored_late, 0x55}, {*packed_early, 0x55}, {*packed_early + 1, 0xAA}}), true},
        {damaged("header.7z", {{*header_late, 0x03}}), false},
    };

    for (unsigned workers : {3u, 8u}) {
        SCOPED_TRACE(workers);
        // Atomic, because the callback may be called from the worker threads.
        std::atomic<int> stretches{0};
        std::vector<ExtractedFile> written;
        ExtractOptions split{.sevenz_workers = workers, .sevenz_min_stretch = 1 << 20};
        split.on_stretch = [&] { ++stretches; };
        const ExtractOptions in_order{.sevenz_workers = 1};
        // Copied after on_stretch is set, so extractions with either set of options count into the
        // same counter.
        ExtractOptions recorded = split;
        recorded.written = &written;
        // Progress comes from the raw decoders too, never past what the files hold.
        std::atomic<std::uint64_t> reported{0};
        std::atomic<int> reports{0};
        // An interval of zero lets reports through without waiting, so that even this short run
        // gives several.
        recorded.progress_interval = std::chrono::milliseconds(0);
        recorded.on_progress = [&](std::uint64_t done) {
            ++reports;
            reported = std::max(reported.load(), done);
        };
        for (const std::string& archive : {solid, plain}) {
            SCOPED_TRACE(archive);
            stretches = 0;
            fs::remove_all(t / "out");
            reported = 0;
            reports = 0;
            auto r = extract_7z(archive, t / "out", recorded);
            ASSERT_TRUE(r) << r.error().display();
            // Proves that the stream really was split. Had the reader quietly gone in order, the
            // comparisons below would hold without testing anything.
            EXPECT_GE(stretches.load(), 2);
            expect_written_is_the_tree(t / "out", written);
            std::uint64_t total = 0;
            for (const auto& w : written) total += w.size;
            // The total read from the archive must equal the sizes recorded while writing, which
            // makes it a true upper bound for the progress.
            EXPECT_EQ(extracted_bytes(archive), total);
            EXPECT_GE(reports.load(), 2);
            EXPECT_GT(reported.load(), 0u);
            EXPECT_LE(reported.load(), total);
            // Taken before out is cleared for the in-order run that it is compared with.
            const auto split_tree = tree(t / "out");
            // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary
            // data.
            for (const auto& [name, data] : files) EXPECT_TRUE(read_file(t / "out" / name) == data) << name;
            fs::remove_all(t / "out");
            ASSERT_TRUE(extract_7z(archive, t / "out", in_order));
            EXPECT_EQ(split_tree, tree(t / "out"));
            EXPECT_TRUE(fs::is_regular_file(t / "out/data/empty.bin"));
            EXPECT_TRUE(fs::is_directory(t / "out/empty"));
        }
        for (const auto& d : damages) {
            SCOPED_TRACE(d.archive);
            fs::remove_all(t / "out");
            auto expected = extract_7z(d.archive, t / "out", in_order);
            ASSERT_FALSE(expected);
            // Reset after the in-order run, so that only the split attempt below is counted.
            stretches = 0;
            fs::remove_all(t / "out");
            auto r = extract_7z(d.archive, t / "out", split);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), expected.error().display());
            // With a broken control byte the runs cannot be found, so no stretch may start and the
            // in-order reader gives the error. In the other three archives the headers are intact
            // and stretches do run before the damage is met.
            EXPECT_EQ(stretches.load() > 0, d.split);
            // The first small files come before any damage and are whole.
            EXPECT_TRUE(read_file(t / "out/data/area0/s0.bin") == files["data/area0/s0.bin"]);
        }
    }
}

// One digest covers a file that several stretches write in parts: a changed byte in any of
// its parts must fail the file as the reader fails it.
TEST(Extract7z, DamageInAnyPartOfAStretchedFileFailsItsDigest) {
    ASSERT_TRUE(have_7zz()) << "7zz (Debian's 7zip, from scripts/deps.sh) makes this test's archives";
    TempDir t;
    // 13 MiB in a single file, so that it covers at least the three runs asked for below and is
    // written in parts by different stretches.
    const std::string big = mixed_bytes(13 << 20, 7);
    write_file(t / "src/a.txt", "first");
    write_file(t / "src/packs/big.pak", big);
    write_file(t / "src/z.txt", "last");
    // No filter, so a stored chunk holds the file's own bytes.
    const std::string archive = make_7z(t, "one.7z", "-mf=off -md=1m -mmt=on");
    ASSERT_FALSE(archive.empty());
    const std::string bytes = read_file(archive);
    auto layout = read_7z_layout(StringSource(bytes));
    ASSERT_TRUE(layout && *layout);
    const SevenZipLayout::Folder* folder = nullptr;
    for (const auto& f : (*layout)->folders)
        if (f.lzma2_props && (!folder || f.size > folder->size)) folder = &f;
    ASSERT_NE(folder, nullptr);
    // The stored chunks of each run, by run.
    std::vector<std::vector<Chunk>> stored;
    for (const Chunk& c : chunks_of(bytes, folder->packed_offset)) {
        // Each dictionary reset opens the list of a new run. A valid stream begins with one, so
        // back() on the next line has a list to add to.
        if (resets(c)) stored.emplace_back();
        if (c.control <= 2) stored.back().push_back(c);
    }
    ASSERT_GE(stored.size(), 3u) << "7zz wrote no multi-block stream";
    struct Case {
        const char* part;
        std::size_t run;
    };
    // With four runs, for example, these are 0, 2 and 3.
    const Case cases[] = {{"first", 0}, {"middle", stored.size() / 2}, {"last", stored.size() - 1}};
    const ExtractOptions split{.sevenz_workers = 3, .sevenz_min_stretch = 1 << 20};
    const ExtractOptions in_order{.sevenz_workers = 1};
    {
        fs::remove_all(t / "out");
        // The undamaged archive is split and read back first, so that the failures below can be
        // put down to the changed byte.
        auto r = extract_7z(archive, t / "out", split);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(read_file(t / "out/packs/big.pak") == big);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        ASSERT_FALSE(stored[c.run].empty()) << "no stored chunk in that run";
        // The middle chunk of the run, and below it the middle byte of that chunk, to keep away
        // from the edges where two stretches meet.
        const Chunk& chunk = stored[c.run][stored[c.run].size() / 2];
        std::string b = bytes;
        // Flips one bit in a stored chunk. Its header is untouched and the decoder copies the byte
        // as it is, so only the digest over the whole file can find it.
        b[chunk.payload + chunk.length / 2] ^= 0x20;
        write_file(t / "damaged.7z", b);
        fs::remove_all(t / "out");
        auto expected = extract_7z(t / "damaged.7z", t / "out", in_order);
        ASSERT_FALSE(expected);
        std::atomic<int> stretches{0};
        ExtractOptions counted = split;
        counted.on_stretch = [&] { ++stretches; };
        fs::remove_all(t / "out");
        auto r = extract_7z(t / "damaged.7z", t / "out", counted);
        ASSERT_FALSE(r);
        EXPECT_GE(stretches.load(), 2);
        EXPECT_EQ(r.error().display(), expected.error().display());
        // The failure has to be the digest's, and not some other error that both ways happen to
        // share.
        EXPECT_NE(r.error().display().find("CRC"), std::string::npos) << r.error().display();
    }
}

// ---- sha256_file ----

TEST(Sha256File, KnownDigestsAndErrors) {
    TempDir t;
    write_file(t / "empty", "");
    write_file(t / "abc", "abc");
    // The published SHA-256 values for no input and for "abc" check the hash itself, where the
    // comparisons further down only check two of its uses against each other.
    EXPECT_EQ(*sha256_file(t / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_file(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than any read block: the same digest as hashing the bytes at once.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
    write_file(t / "big", big);
    Sha256 once;
    once.update(big);
    EXPECT_EQ(*sha256_file(t / "big"), once.finish_hex());
    Sha256 prefix;
    // Takes just the first 1000 bytes from the file and leaves the hash open, so the rest can be
    // added from memory. Were one byte more or less read, the digests would differ.
    ASSERT_TRUE(sha256_update_from_file(prefix, t / "big", 1000));
    prefix.update(std::string_view(big).substr(1000));
    EXPECT_EQ(prefix.finish_hex(), *sha256_file(t / "big"));

    auto missing = sha256_file(t / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    // On Linux a folder can be opened for reading and fails only at the first read, so this covers
    // a failure after the open, where the missing file covers the open itself.
    auto dir = sha256_file(t.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), ErrorKind::Io);
}

}  // namespace
