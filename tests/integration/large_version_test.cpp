// A packaged version the size of a real game build, from the release server to its deletion:
// install, list, verify, damage and repair, launch, delete.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/manifest.hpp"
#include "game_client/game_client_fixture.hpp"
#include "games/launch.hpp"
#include "games/running_games.hpp"
#include "install/record.hpp"
#include "integration/package_fixture.hpp"
#include "upkeep/repair.hpp"
#include "upkeep/verify.hpp"
#include "upkeep/delete.hpp"

namespace fs = std::filesystem;
using namespace qh;
using namespace qh::testing;

namespace {

constexpr std::size_t kFiles = 20'000;

// Long paths, five folders deep, as game builds have them.
std::string nested_path(std::size_t i) {
    return fmt::format("Content/Paks/region-{:02}/zone-{:02}/cell-{:03}/"
                       "environment_props_with_a_long_descriptive_name_lod{}_{:06}.uasset",
                       i % 7, (i / 7) % 11, i / 77, i % 3, i);
}

class LargeVersionTest : public PackageFixture {};

TEST_F(LargeVersionTest, TwentyThousandFilesInstallListVerifyRepairLaunchAndDelete) {
    std::vector<PkgFile> files;
    files.reserve(kFiles + 1);
    std::ifstream client_in(game_client_binary(), std::ios::binary);
    files.push_back({client_exe, std::string(std::istreambuf_iterator<char>(client_in), {})});
    for (std::size_t i = 0; i < kFiles; ++i) files.push_back({nested_path(i), fmt::format("asset {} {}", i, i * 7919)});
    publish("2.0.0", files);
    server->clear_requests();

    install_ok("2.0.0");
    const std::size_t objects_fetched = object_requests().size();
    EXPECT_EQ(objects_fetched, files.size());

    auto paths = std::make_shared<AppPaths>(AppPaths{root});
    auto running = std::make_shared<RunningGames>();
    const auto listed = list_installed(*paths, *running);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version, "2.0.0");
    EXPECT_EQ(listed[0].client_exe, client_exe);

    auto report = verify_version(root, "2.0.0");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(report->checked_files, files.size() + 1);

    // The same length, other bytes: only the digest tells. The link goes, so the store's
    // object stays sound and repair links it again.
    const std::size_t damaged = kFiles / 2 + 1;
    const fs::path victim = installed("2.0.0", files[damaged].path);
    fs::remove(victim);
    write_file(victim, std::string(files[damaged].bytes.size(), 'X'));
    report = verify_version(root, "2.0.0");
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, files[damaged].path);
    EXPECT_TRUE(report->issues[0].reason.starts_with("sha256 mismatch: expected " + sha_of(files[damaged].bytes)))
        << report->issues[0].reason;

    EventLog repair_events;
    auto repaired = repair_version(root, *client, *running, data_size, "2.0.0", repair_events.sink());
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(repaired->repaired_files, 1u);
    EXPECT_TRUE(repaired->remaining_issues.empty());
    EXPECT_EQ(read_file(victim), files[damaged].bytes);
    EXPECT_TRUE(fs::equivalent(victim, object(files[damaged].bytes)));

    const fs::path game_record = dir / "game-record.json";
    configure_game_client(game_record, 0);
    auto pid = launch_version(paths, running, "2.0.0", std::nullopt);
    ASSERT_TRUE(pid) << pid.error().display();
    auto reported = wait_for_game_record(game_record);
    ASSERT_TRUE(reported.has_value());
    ASSERT_TRUE(eventually([&] { return !is_version_running(*running, "2.0.0"); }));

    ASSERT_TRUE(delete_version(root, *running, data_size, "2.0.0"));
    EXPECT_FALSE(fs::exists(version_dir(root, "2.0.0")));
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(store_dir(root)))
        if (e.is_regular_file()) left.push_back(e.path());
    EXPECT_TRUE(left.empty()) << left.size() << " objects left, the first " << left.front();
    EXPECT_TRUE(list_installed(*paths, *running).empty());
}

}  // namespace
