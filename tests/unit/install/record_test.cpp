/*
 * Checks how an install record is turned into JSON text and read back, and how a staged folder is
 * committed as an installed version. The text tests start from one shared sample record, change a
 * few fields and compare the output closely, because key order and layout are pinned too. The
 * commit tests work on real folders: a fixture builds a staging folder, commit_install moves it to
 * the version's folder, and the tests look at what is left on disk. Both halves meet in
 * .install.json, which the commit leaves in the folder and read_install_record must accept.
 */
#include "install/record.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "data/paths.hpp"
#include "platform/random.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

// The sample leaves server_exe unset and both file lists empty, which gives the shortest form. Its
// version holds a plus sign, a space and parentheses, and the record must keep these as they
// stand.
InstallRecord archive_record() {
    InstallRecord r;
    r.version = "1.2.0-rc.1+b (x)";
    r.platform = "windows-x86_64";
    r.sha256 = std::string(64, 'a');
    r.installed_at = *parse_rfc3339("2025-01-02T03:04:05Z");
    r.source_url = "https://r.example/builds/game.zip";
    r.client_exe = "Quillhaven.exe";
    return r;
}

// Binary mode keeps line breaks untranslated. A missing file gives an empty string, so it shows up
// as a mismatch with the expected content.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An unset server_exe is still written, as null, while the empty lists leave no key at all.
TEST(InstallRecord, ArchiveFormHasSevenKeysAndNoFinalLineBreak) {
    EXPECT_EQ(write_install_record(archive_record()),
              "{\n"
              "  \"version\": \"1.2.0-rc.1+b (x)\",\n"
              "  \"platform\": \"windows-x86_64\",\n"
              "  \"sha256\": \"" + std::string(64, 'a') + "\",\n"
              "  \"installed_at\": \"2025-01-02T03:04:05Z\",\n"
              "  \"source_url\": \"https://r.example/builds/game.zip\",\n"
              "  \"client_exe\": \"Quillhaven.exe\",\n"
              "  \"server_exe\": null\n"
              "}");
}

TEST(InstallRecord, PackagedFormListsFilesLast) {
    InstallRecord r = archive_record();
    r.sha256 = "packaged:2";
    r.server_exe = "Server/S.exe";
    // 120,000,000 ns is 0.12 s, which must come out as the three digits .120 and not as nine.
    r.installed_at.nanos = 120'000'000;
    // The second size is 2^64 - 1. A path through a double or a signed integer would change it, so
    // reading it back exactly proves that the full unsigned range survives.
    r.files = {{"a/b.pak", 5, std::string(64, 'b')}, {"c.exe", 18446744073709551615ull, std::string(64, 'c')}};
    const std::string text = write_install_record(r);
    EXPECT_NE(text.find("\"installed_at\": \"2025-01-02T03:04:05.120Z\""), std::string::npos);
    // The search text begins at server_exe, so it also pins that the list follows directly after
    // it.
    EXPECT_NE(text.find("\"server_exe\": \"Server/S.exe\",\n  \"files\": [\n    {\n      \"path\": \"a/b.pak\",\n"
                        "      \"size_bytes\": 5,\n"),
              std::string::npos)
        << text;
    auto back = read_install_record(text);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->files.size(), 2u);
    EXPECT_EQ(back->files[1].size_bytes, 18446744073709551615ull);
    EXPECT_EQ(back->installed_at, r.installed_at);
    EXPECT_EQ(back->server_exe, "Server/S.exe");
}

TEST(InstallRecord, FileListIsWrittenAsTheGeneralWriterWritesIt) {
    // The list is written straight into the text; every byte must stay as the record's JSON
    // form gives it, escapes and broken UTF-8 included.
    const std::vector<std::vector<PackageFile>> lists = {
        {},
        {{"a", 0, std::string(64, 'a')}},
        {{"q\"uote\\back/slash", 1, "x"},
         {std::string("ctl\x01\x1f\x7f\b\f\n\r\t end"), 2, ""},
         {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 18446744073709551615ull, "y"},
         {"bad \xff \xc3 \xed\xa0\x80 tail", 3, "\xc0\xaf"}},
    };
    for (const auto& files : lists) {
        // The three lists, of 0, 1 and 4 entries, are tried in both places and with server_exe
        // unset and set: 3 x 3 x 2 = 18 records.
        for (const auto& extracted : lists) {
            InstallRecord r = archive_record();
            r.files = files;
            r.extracted_files = extracted;
            for (const auto& server : {std::optional<std::string>(), std::optional<std::string>("S\"rv")}) {
                r.server_exe = server;
                const std::string text = write_install_record(r);
                EXPECT_EQ(text, json::dump_pretty(install_record_json(r))) << files.size() << " " << extracted.size();
                auto back = read_install_record(text);
                ASSERT_TRUE(back) << back.error().display();
                // Broken UTF-8 comes back replaced; the lists keep their places and lengths.
                EXPECT_EQ(back->files.size(), r.files.size());
                ASSERT_EQ(back->extracted_files.size(), r.extracted_files.size());
                if (!r.extracted_files.empty()) {
                    // The first entry of either non-empty list is valid UTF-8 and must come back
                    // equal. The last entry of the long list would not, since its bad bytes are
                    // replaced.
                    EXPECT_EQ(back->extracted_files[0], r.extracted_files[0]);
                }
            }
        }
    }
}

TEST(InstallRecord, ReadingRules) {
    const std::string sha(64, 'a');
    // The body has no braces, so a case can put text before, after or inside the object. The
    // offset time 05:04:05+02:00 is the same instant as 03:04:05Z, which the end of this test
    // checks.
    const std::string base = R"("version":"1.0.0","platform":"windows-x86_64","sha256":")" + sha +
                              R"(","installed_at":"2025-01-02T05:04:05+02:00","source_url":"https://x/","client_exe":"q.exe")";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // An empty part matches whatever the message is, because find("") returns 0.
        std::string message_part;
    };
    // Unknown keys are skipped, but a repeated known key is an error. The array form takes the six
    // required values in field order. When several fields are missing, the first in field order is
    // reported, so an object with just client_exe complains about version.
    const Case cases[] = {
        {"plain", "{" + base + "}", true, ""},
        {"extra key and leading space", "  {\"extra\":[1,{}]," + base + "}", true, ""},
        {"server_exe null", "{" + base + ",\"server_exe\":null}", true, ""},
        {"array form, six values",
         R"(["1.0.0","windows-x86_64",")" + sha + R"(","2025-01-02T03:04:05Z","https://x/","q.exe"])", true, ""},
        {"array form, five values", R"(["1.0.0","windows-x86_64",")" + sha + R"(","2025-01-02T03:04:05Z","https://x/"])",
         false, "invalid length"},
        {"no client_exe", R"({"version":"1.0.0","platform":"w","sha256":"s","installed_at":"2025-01-02T03:04:05Z","source_url":"u"})",
         false, "missing field `client_exe`"},
        {"first missing in field order", R"({"client_exe":"q"})", false, "missing field `version`"},
        {"duplicate", "{" + base + ",\"platform\":\"x\"}", false, "duplicate field `platform`"},
        {"wrong type", "{" + base + ",\"files\":{}}", false, "invalid type"},
        {"trailing", "{" + base + "} x", false, "trailing characters"},
        {"truncated", "{" + base, false, ""},
        {"not a record", "\"text\"", false, "struct InstallRecord"},
    };
    for (const auto& c : cases) {
        auto r = read_install_record(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
            EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << c.name << ": " << r.error().text();
        }
    }
    auto r = read_install_record("{" + base + "}");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->files.empty());
    EXPECT_TRUE(r->extracted_files.empty());  // a record from before the list
    EXPECT_EQ(r->server_exe, std::nullopt);
    EXPECT_EQ(format_rfc3339(r->installed_at), "2025-01-02T03:04:05Z");
}

class CommitInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(versions_dir(root));
        staging = make_staging(root, "new");
    }
    // Takes the root as a parameter so that a test can stage on another file system. The temporary
    // stream closes at the end of its statement, so the content is written before the path is
    // returned.
    static fs::path make_staging(const fs::path& under, const std::string& content) {
        fs::path s = staging_path(under, platform::random_uuid_v4());
        fs::create_directories(s / "bin");
        std::ofstream(s / "bin" / "game.exe") << content;
        return s;
    }
    std::vector<std::string> versions_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(versions_dir(root))) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared. Names with a leading dot are listed too, so hidden leftovers would be noticed.
        std::sort(names.begin(), names.end());
        return names;
    }
    qh::testing::TempDir tmp;
    // root is initialised from tmp, so tmp must stay declared before it.
    fs::path root = tmp.path(), staging;
};

TEST_F(CommitInstall, IntoAbsentFolder) {
    const InstallRecord rec = archive_record();
    ASSERT_TRUE(commit_install(root, rec.version, staging, rec));
    EXPECT_FALSE(fs::exists(staging));
    const fs::path dir = version_dir(root, rec.version);
    EXPECT_EQ(dir.filename(), sanitize_component(rec.version));
    EXPECT_EQ(slurp(dir / "bin" / "game.exe"), "new");
    auto back = read_install_record(slurp(dir / ".install.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, rec.version);  // the record keeps the text unsanitised
    EXPECT_EQ(versions_entries(), std::vector<std::string>{dir.filename().string()});
}

TEST_F(CommitInstall, ReplacesExistingFolderWhole) {
    const InstallRecord rec = archive_record();
    const fs::path dir = version_dir(root, rec.version);
    fs::create_directories(dir);
    // This file is not in staging, so its absence afterwards shows that the folder was replaced
    // and not merged into.
    std::ofstream(dir / "only-old.txt") << "old";
    ASSERT_TRUE(commit_install(root, rec.version, staging, rec));
    EXPECT_FALSE(fs::exists(dir / "only-old.txt"));
    EXPECT_EQ(slurp(dir / "bin" / "game.exe"), "new");
    EXPECT_EQ(versions_entries(), std::vector<std::string>{dir.filename().string()});  // no .old- left
}

TEST_F(CommitInstall, FailedFinalRenameRestoresThePreviousVersion) {
    // A staging folder on another file system cannot be renamed into place.
    const fs::path other = fs::path("/dev/shm") / root.filename();
    // A rename cannot cross file systems, and differing device numbers prove that there are two.
    // Where /dev/shm is missing or shares the device with the root, the failure cannot be provoked
    // and the test is skipped.
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    fs::remove_all(other);
    const fs::path far = make_staging(other, "new");
    const InstallRecord rec = archive_record();
    const fs::path dir = version_dir(root, rec.version);
    fs::create_directories(dir);
    std::ofstream(dir / "old.txt") << "old";

    auto r = commit_install(root, rec.version, far, rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // The previous version must be back under its own name with its content, and the next check
    // shows that no set-aside copy remains beside it.
    EXPECT_EQ(slurp(dir / "old.txt"), "old");
    EXPECT_EQ(versions_entries(), std::vector<std::string>{dir.filename().string()});
    EXPECT_TRUE(fs::exists(far / ".install.json"));  // staging keeps its record
    // This folder lies outside the fixture's root, so the test removes it itself.
    fs::remove_all(other);
}

}  // namespace
}  // namespace qh
