/*
 * Checks the two version lists the commands build. available_versions gets a manifest that went
 * through the real parser, plus install records made in memory or scanned from disk;
 * list_installed and scan_installed_records read .install.json files that the fixture writes under
 * a temporary root. Row order is compared by version text, and some rows also by their exact JSON,
 * which fixes key order and date format. The last test joins both sides by feeding scanned records
 * into available_versions.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "commands/manifest.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

// Takes only the JSON array of versions and wraps it in a valid header. A manifest that does not
// validate records a failure and yields an empty Manifest, so the caller stops at its row count.
Manifest manifest_of(std::string_view versions_json) {
    const std::string body = R"({"schema_version":1,"product":{"id":"q","name":"Q"},"generated_at":"2025-01-01T00:00:00Z","versions":)" +
                             std::string(versions_json) + "}";
    auto m = parse_and_validate_manifest(body, *Url::parse("https://r.example/"));
    if (!m) ADD_FAILURE() << m.error().display();
    return m.value_or(Manifest{});
}

// `extra` is spliced straight after the released_at string, so it must bring its own leading
// comma, as in `,"channel":"qa"`. `platform` is the inside of the platforms object, without the
// outer braces.
std::string entry(std::string version, std::string released, std::string extra = "",
                  std::string platform = R"("windows-x86_64":{"package_manifest":"p.json","client_exe":"q.exe"})") {
    return R"({"version":")" + version + R"(","released_at":")" + released + "\"" + extra + R"(,"platforms":{)" +
           platform + "}}";
}

// `installed_at` must be valid RFC 3339 text, because the parse result is dereferenced at once.
// Two records made here differ only in version and time.
InstallRecord record(std::string version, std::string installed_at) {
    InstallRecord r;
    r.version = std::move(version);
    r.platform = "windows-x86_64";
    r.sha256 = std::string(64, 'a');
    r.installed_at = *parse_rfc3339(installed_at);
    r.source_url = "https://r.example/x.zip";
    r.client_exe = "q.exe";
    return r;
}

TEST(Listings, AvailableNewestFirstWithEveryChannelAndYanked) {
    const std::string archive =
        R"("windows-x86_64":{"file":"a.zip","size_bytes":4096,"sha256":")" + std::string(64, 'b') + R"(","client_exe":"q.exe"})";
    // 02:00:00.5 at +02:00 is 00:00:00.5Z, the same instant as the first 1.1.0 entry. The tie can
    // therefore be settled only by manifest order, and comparing the date texts would put 0.9.0
    // first.
    Manifest m = manifest_of("[" + entry("1.0.0", "2025-01-01T00:00:00Z", R"(,"channel":"stable")") + "," +
                             entry("1.1.0", "2025-02-01T00:00:00.5Z", R"(,"channel":"qa","yanked":true)", archive) + "," +
                             entry("0.9.0", "2025-02-01T02:00:00.5+02:00", R"(,"channel":"nightly")") + "," +
                             entry("2.0.0", "2025-03-01T00:00:00Z", "", R"("Windows-x86_64":{"package_manifest":"p","client_exe":"q"})") + "," +
                             entry("1.1.0", "2024-12-01T00:00:00Z", R"(,"release_notes_md":"# notes")") + "]");
    // One record for 1.1.0 marks both rows with that version as installed, since the match is on
    // version text.
    auto rows = available_versions(m, {record("1.1.0", "2025-01-01T00:00:00Z")});
    ASSERT_EQ(rows.size(), 4u);  // 2.0.0 has no "windows-x86_64" artifact
    // Equal instants keep manifest order; the duplicate version text gives two rows.
    EXPECT_EQ(rows[0].version, "1.1.0");
    EXPECT_EQ(rows[1].version, "0.9.0");
    EXPECT_EQ(rows[2].version, "1.0.0");
    EXPECT_EQ(rows[3].version, "1.1.0");
    EXPECT_TRUE(rows[0].yanked);
    EXPECT_EQ(rows[0].size_bytes, 4096u);
    EXPECT_EQ(rows[1].size_bytes, 0u);  // package manifest only
    EXPECT_TRUE(rows[0].installed);
    EXPECT_TRUE(rows[3].installed);
    EXPECT_FALSE(rows[1].installed);
    // An absent channel is written as null, not left out, and a whole second prints without a
    // fraction.
    EXPECT_EQ(to_json(rows[3]).dump(),
              R"({"version":"1.1.0","channel":null,"released_at":"2024-12-01T00:00:00Z","release_notes_md":"# notes",)"
              R"("yanked":false,"size_bytes":0,"installed":true,"dedup_available":false})");
    // The time is printed in UTC, with the fraction padded from .5 to three digits.
    EXPECT_EQ(to_json(rows[1])["released_at"], "2025-02-01T00:00:00.500Z");
    EXPECT_EQ(to_json(rows[1])["channel"], "nightly");
}

class InstalledListing : public ::testing::Test {
protected:
    void write(const std::string& folder, const std::string& content) {
        fs::create_directories(versions_dir(root) / folder);
        std::ofstream(versions_dir(root) / folder / ".install.json") << content;
    }
    qh::testing::TempDir tmp;
    // Members are initialised in declaration order, so `root` has to stay below `tmp`.
    fs::path root = tmp.path();
};

TEST_F(InstalledListing, NoVersionsFolder) {
    RunningGames running;
    EXPECT_TRUE(list_installed(AppPaths{root}, running).empty());
    EXPECT_TRUE(scan_installed_records(root).empty());
}

TEST_F(InstalledListing, ReadableRecordsOnlyNewestFirstWithRunningFlag) {
    InstallRecord a = record("1.0.0", "2025-01-01T00:00:00Z");
    InstallRecord b = record("1.1.0", "2025-03-01T00:00:00Z");
    b.server_exe = "s.exe";
    InstallRecord old = record("0.9.0", "2025-02-01T00:00:00.25Z");
    write("1.0.0", write_install_record(a));
    write("folder-name-plays-no-part", write_install_record(b));
    write(".old-1234", write_install_record(old));  // a side folder left by a commit still counts
    // Twenty characters cut the record off in the middle, so it is no longer valid JSON.
    write("truncated", write_install_record(a).substr(0, 20));
    // Valid JSON, but without the other fields of a record. Its 9.9.9 must not count as installed
    // further down either.
    write("not-a-record", R"({"version":"9.9.9"})");
    fs::create_directories(versions_dir(root) / "no-record");
    std::ofstream(versions_dir(root) / "plain-file") << "x";

    RunningGames running;
    running.games["1.1.0"] = RunningGame{"1.1.0", 42};
    // The trailing space makes this a different key, so it must not mark 1.0.0 as running.
    running.games["1.0.0 "] = RunningGame{"1.0.0 ", 43};
    auto rows = list_installed(AppPaths{root}, running);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].version, "1.1.0");
    EXPECT_EQ(rows[1].version, "0.9.0");
    EXPECT_EQ(rows[2].version, "1.0.0");
    EXPECT_TRUE(rows[0].running);
    EXPECT_FALSE(rows[2].running);  // exact version text only
    EXPECT_EQ(to_json(rows[0]).dump(),
              R"({"version":"1.1.0","platform":"windows-x86_64","installed_at":"2025-03-01T00:00:00Z",)"
              R"("client_exe":"q.exe","server_exe":"s.exe","size_bytes_on_disk":0,"running":true})");
    EXPECT_EQ(to_json(rows[1])["installed_at"], "2025-02-01T00:00:00.250Z");

    // The available list counts the same records as installed.
    Manifest m = manifest_of("[" + entry("9.9.9", "2025-01-01T00:00:00Z") + "," + entry("0.9.0", "2025-01-01T00:00:00Z") + "]");
    auto available = available_versions(m, scan_installed_records(root));
    ASSERT_EQ(available.size(), 2u);
    EXPECT_FALSE(available[0].installed);
    EXPECT_TRUE(available[1].installed);
}

}  // namespace
}  // namespace qh
