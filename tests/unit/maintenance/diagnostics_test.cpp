#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "maintenance/diagnostics.hpp"
#include "data/app_config.hpp"
#include "data/paths.hpp"
#include "unit/command/fake_app.hpp"
#include "support/test_dir.hpp"
#include "support/zip_reader.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;


std::vector<std::string> names_of(const testing::ZipListing& zip) {
    std::vector<std::string> out;
    for (const auto& e : zip.entries) out.push_back(e.name);
    return out;
}

class DiagnosticsBundle : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(out_dir());
        fs::create_directories(root());
    }
    fs::path root() const { return dir / "data/com.quillhaven.launcher"; }
    fs::path out_dir() const { return dir / "tmp"; }

    // Writes the bundle and reads it back.
    testing::ZipListing bundle() {
        auto path = write_diagnostics_bundle_in(out_dir(), root(), running);
        EXPECT_TRUE(path) << (path ? "" : path.error().display());
        if (!path) return {};
        last_path = *path;
        auto zip = testing::read_zip(*path);
        EXPECT_TRUE(zip) << "not a zip: " << *path;
        return zip.value_or(testing::ZipListing{});
    }

    TempDir dir;
    RunningGames running;
    std::string last_path;
};

TEST_F(DiagnosticsBundle, FreshRootHoldsTheSummaryAndAnEmptyGameList) {
    const auto before = UtcDateTime::now();
    auto zip = bundle();
    ASSERT_EQ(names_of(zip), (std::vector<std::string>{"summary.txt", "running-processes.json"}));
    EXPECT_EQ(zip.entries[1].data, "[]");

    const std::string& summary = zip.entries[0].data;
    const std::regex form(
        "Quillhaven Launcher diagnostics\nGenerated: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\n"
        "Launcher version: 0\\.7\\.0\nData root: (.*)\nVersions dir: (.*)\nLogs dir: (.*)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summary, m, form)) << summary;
    EXPECT_EQ(m[2].str(), root().string());
    EXPECT_EQ(m[3].str(), root().string() + "/versions");
    EXPECT_EQ(m[4].str(), root().string() + "/logs");

    const std::string name = fs::path(last_path).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("QuillhavenLauncher-diagnostics-\\d{8}T\\d{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zip")))
        << name;
    EXPECT_EQ(fs::path(last_path).parent_path(), out_dir());
    EXPECT_EQ(fs::status(last_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_GE(name.substr(31, 8), diagnostics_bundle_name(before, "x").substr(31, 8));
}

TEST_F(DiagnosticsBundle, NameAndSummaryFormsOfAKnownInstant) {
    // 2025-01-02T03:04:05Z, with and without a fraction.
    const UtcDateTime t{1735787045, 0};
    EXPECT_EQ(diagnostics_bundle_name(t, "u"), "QuillhavenLauncher-diagnostics-20250102T030405Z-u.zip");
    EXPECT_TRUE(diagnostics_summary(t, "/r").starts_with(
        "Quillhaven Launcher diagnostics\nGenerated: 2025-01-02T03:04:05+00:00\nLauncher version: 0.7.0\n"));
    EXPECT_NE(diagnostics_summary(UtcDateTime{1735787045, 500'000'000}, "/r").find("03:04:05.500+00:00\n"),
              std::string::npos);
    EXPECT_TRUE(diagnostics_summary(t, "/r").ends_with("Data root: /r\nVersions dir: /r/versions\nLogs dir: /r/logs\n"));
}

TEST_F(DiagnosticsBundle, EveryEntryIsDeflateAt1980WithoutEncryptionOrZip64) {
    testing::write_file(settings_path(root()), "{\"channel\":\"qa\"}");
    testing::write_file(logs_dir(root()) / "launcher.log.2026-12-16", std::string(100'000, 'x'));
    auto zip = bundle();
    ASSERT_EQ(zip.entries.size(), 4u);
    EXPECT_FALSE(zip.zip64_end_record);
    for (const auto& e : zip.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1);  // 1980-01-01
        EXPECT_EQ(e.dos_time, 0);                        // 00:00:00
        EXPECT_EQ(e.flags & 0x1, 0);                     // not encrypted
        EXPECT_FALSE(e.zip64_extra);
        EXPECT_TRUE(e.crc_ok);
    }
    EXPECT_LT(zip.entries[3].compressed, 1000u);  // deflated, not stored
    EXPECT_EQ(zip.entries[3].data, std::string(100'000, 'x'));
}

TEST_F(DiagnosticsBundle, CopiesFilesAsTheyAreAndSkipsWhatIsNoRecordOrLog) {
    testing::write_file(settings_path(root()), "not json at all");
    testing::write_file(cached_manifest_path(root()), "{\"cached\":true}");
    testing::write_file(manifest_etag_path(root()), "\"etag-1\"");
    testing::write_file(versions_dir(root()) / "1.0.0/.install.json", "{\"version\":\"1.0.0\"}");
    testing::write_file(versions_dir(root()) / "2.0.0/readme.txt", "no record here");  // folder without a record
    testing::write_file(versions_dir(root()) / "stray.txt", "a file directly in versions");
    testing::write_file(logs_dir(root()) / "launcher.log.2026-12-15", "yesterday\n");
    testing::write_file(logs_dir(root()) / "old/launcher.log.2025-01-01", "in a sub-folder\n");

    auto zip = bundle();
    std::map<std::string, std::string> got;
    for (const auto& e : zip.entries) got[e.name] = e.data;
    const std::map<std::string, std::string> want = {
        {"summary.txt", got["summary.txt"]},
        {"running-processes.json", "[]"},
        {"config/settings.json", "not json at all"},
        {"cache/manifest.json", "{\"cached\":true}"},
        {"cache/manifest.etag", "\"etag-1\""},
        {"installs/1.0.0/.install.json", "{\"version\":\"1.0.0\"}"},
        {"logs/launcher.log.2026-12-15", "yesterday\n"},
    };
    EXPECT_EQ(got, want);
    // The fixed entries come first, in their order; records before logs.
    const auto names = names_of(zip);
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"summary.txt", "running-processes.json", "config/settings.json",
                                        "cache/manifest.json", "cache/manifest.etag", "installs/1.0.0/.install.json"}));
}

TEST_F(DiagnosticsBundle, TheLiveLogFileIsCopiedWhileItIsWritten) {
    const fs::path live = logs_dir(root()) / "launcher.log.2026-12-16";
    fs::create_directories(live.parent_path());
    std::ofstream writer(live, std::ios::binary);
    writer << "line one\n" << std::flush;
    auto zip = bundle();
    writer << "line two\n" << std::flush;
    ASSERT_EQ(zip.entries.size(), 3u);
    EXPECT_EQ(zip.entries[2].name, "logs/launcher.log.2026-12-16");
    EXPECT_EQ(zip.entries[2].data, "line one\n");
}

TEST_F(DiagnosticsBundle, TwoRunningGamesAreListedWithVersionAndPid) {
    running.games["1.0.0"] = RunningGame{"1.0.0", 4242};
    running.games["1.1.0-rc.1"] = RunningGame{"1.1.0-rc.1", 77};
    auto zip = bundle();
    const std::string& text = zip.entries.at(1).data;
    auto parsed = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(parsed.size(), 2u);
    std::set<std::pair<std::string, int>> games;
    for (const auto& g : parsed) {
        EXPECT_EQ(g.begin().key(), "version");
        games.insert({g["version"].get<std::string>(), g["pid"].get<int>()});
    }
    EXPECT_EQ(games, (std::set<std::pair<std::string, int>>{{"1.0.0", 4242}, {"1.1.0-rc.1", 77}}));
    // Indented by two spaces, a member a line, no line break at the end.
    EXPECT_NE(text.find("[\n  {\n    \"version\": "), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(DiagnosticsBundle, NeverHoldsATokenFileReachedThroughALink) {
    const fs::path token = admin_tokens_dir(root()) / "0b7c-secret.token";
    testing::write_file(token, "SECRET-TOKEN");
    fs::create_directories(logs_dir(root()));
    fs::create_symlink(token, logs_dir(root()) / "launcher.log.2026-12-16");
    fs::create_directories(versions_dir(root()) / "1.0.0");
    fs::create_symlink(token, versions_dir(root()) / "1.0.0/.install.json");
    fs::create_directory_symlink(admin_tokens_dir(root()), versions_dir(root()) / "2.0.0");
    fs::create_directories(settings_path(root()).parent_path());
    fs::create_symlink(token, settings_path(root()));

    auto zip = bundle();
    EXPECT_EQ(names_of(zip), (std::vector<std::string>{"summary.txt", "running-processes.json"}));
    EXPECT_EQ(testing::read_file(last_path).find("SECRET-TOKEN"), std::string::npos);
}

TEST_F(DiagnosticsBundle, NeverWritesThroughSomethingPlantedAtItsPath) {
    // The name is unique; a bundle path that exists already is refused rather than reused.
    const fs::path planted = out_dir() / "planted";
    testing::write_file(planted, "keep");
    auto created = ZipWriter::create(planted);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::Io);
    fs::create_symlink(dir / "elsewhere", out_dir() / "link");
    EXPECT_FALSE(ZipWriter::create(out_dir() / "link"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(testing::read_file(planted), "keep");
}

TEST_F(DiagnosticsBundle, AFailedWriteEndsWithIoAndLeavesNoPartialBundle) {
    // Incompressible, so the bundle outgrows the file-size limit set below.
    std::string noise(512 * 1024, '\0');
    std::mt19937 rng(7);
    for (char& c : noise) c = static_cast<char>(rng());
    testing::write_file(logs_dir(root()) / "launcher.log.2026-12-16", noise);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_diagnostics_bundle_in(out_dir(), root(), running);
    ::setrlimit(RLIMIT_FSIZE, &old);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(testing::entries(out_dir()).empty());
}

TEST_F(DiagnosticsBundle, AnUnreadableLogEndsWithIoAndLeavesNoPartialBundle) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    testing::write_file(logs_dir(root()) / "launcher.log.2026-12-16", "private\n");
    fs::permissions(logs_dir(root()) / "launcher.log.2026-12-16", fs::perms::none);
    auto result = write_diagnostics_bundle_in(out_dir(), root(), running);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(testing::entries(out_dir()).empty());
}

TEST_F(DiagnosticsBundle, TheCommandAnswersWithTheBundlePath) {
    auto app = std::make_shared<testing::FakeApp>();
    app->state().manage(std::make_shared<AppPaths>(AppPaths{root()}));
    app->state().manage(std::make_shared<RunningGames>());
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", out_dir().c_str(), 1);
    auto answer = testing::invoke(app, "create_diagnostics_bundle");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    const fs::path path = answer.value.get<std::string>();
    EXPECT_EQ(path.parent_path(), out_dir());
    EXPECT_TRUE(testing::read_zip(path));
}

// Settings keep the URL with its credentials (it must work), the bundle never shows them: not
// in its copy of the settings, nor in a record or a log written before redaction.
TEST_F(DiagnosticsBundle, HoldsNoPasswordOrTokenOfTheManifestUrl) {
    const std::string url = "https://tester:S3cretPass@releases.example/tooling/?access_token=T0kenValue";
    AppConfig cfg = default_app_config();
    cfg.manifest_base_url = url;
    ASSERT_TRUE(save_app_config(root(), cfg));
    EXPECT_NE(testing::read_file(settings_path(root())).find("S3cretPass"), std::string::npos);
    EXPECT_EQ(fs::status(settings_path(root())).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    testing::write_file(versions_dir(root()) / "1.0.0/.install.json", "{\"source_url\":\"" + url + "\"}");
    std::string log = "2026-12-16T00:00:00.000000Z  INFO x: manifest base URL updated url=" + url + "\n";
    log += std::string(20000, 'x') + " " + url + "\n" + url;  // a line across chunks, and one without its end
    testing::write_file(logs_dir(root()) / "launcher.log.2026-12-16", log);

    auto zip = bundle();
    ASSERT_FALSE(zip.entries.empty());
    for (const auto& e : zip.entries) {
        EXPECT_EQ(e.data.find("S3cretPass"), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find("T0kenValue"), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find("tester"), std::string::npos) << e.name;
    }
    std::map<std::string, std::string> got;
    for (const auto& e : zip.entries) got[e.name] = e.data;
    EXPECT_NE(got["config/settings.json"].find("https://***@releases.example/tooling/?access_token=***"), std::string::npos);
    EXPECT_EQ(got["logs/launcher.log.2026-12-16"].size(), log.size() - 3 * (std::string("tester:S3cretPass").size() + std::string("T0kenValue").size() - 6));
}

}  // namespace
}  // namespace qh
