/*
 * Checks the start-up sweep of a data folder: emptying staging, dropping stale downloads and
 * collecting the store. Each test builds its own folder, runs one sweep function, and compares
 * what is left on disk and, where logging matters, the captured lines. The download and store
 * sweeps take the current time as an argument, so ages come from set write times or a shifted
 * argument, not from waiting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "upkeep/sweep.hpp"
#include "log/log_capture.hpp"
#include "data/paths.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id keeps test programs running side by side apart, and the name does so for the
// tests within one. Leftovers under the same name are cleared first.
fs::path fresh(const std::string& name) {
    fs::path p = fs::path(::testing::TempDir()) / ("qh_sweep_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void touch(const fs::path& p, fs::file_time_type when) {
    // The temporary stream closes at the end of this statement. The time is set only afterwards,
    // since a later write would move it to the present.
    std::ofstream(p) << "x";
    fs::last_write_time(p, when);
}

TEST(SweepTest, StagingIsEmptiedWithOneLinePerEntry) {
    const fs::path root = fresh("staging");
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "precious") << "keep";
    fs::create_directories(staging_dir(root) / "a1b2" / "bin");
    std::ofstream(staging_dir(root) / "a1b2" / "bin" / "game") << "x";
    std::ofstream(staging_dir(root) / "loose-file") << "x";
    fs::create_directory_symlink(outside, staging_dir(root) / "link-to-outside");

    log::LogCapture capture("debug");
    sweep_staging(root);
    EXPECT_TRUE(fs::is_empty(staging_dir(root)));
    EXPECT_TRUE(fs::exists(outside / "precious"));  // a link is removed, never followed
    // The three are a1b2, loose-file and link-to-outside; the contents of a1b2 get no lines of
    // their own.
    EXPECT_EQ(capture.count("DEBUG quillhaven_launcher_lib::install::sweep: startup sweep: removed staging entry " +
                            staging_dir(root).string()),
              3u);
    EXPECT_EQ(capture.count("removed staging entry " + (staging_dir(root) / "a1b2").string()), 1u);

    // No staging folder at all: nothing happens and nothing is logged.
    fs::remove_all(staging_dir(root));
    sweep_staging(root);
    // The capture still holds the first sweep's three lines, so the second added none.
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST(SweepTest, StalePartialDownloadsAndArchivesOnly) {
    const fs::path root = fresh("downloads");
    const fs::path d = downloads_dir(root);
    fs::create_directories(d);
    // One clock reading serves the write times and the sweep, which makes the seven-day limit
    // exact.
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        fs::file_time_type written;
        bool stays;
    };
    // The limit is strict: exactly seven days stays, one microsecond more goes. Endings are
    // matched by case and at the very end, so .meta files and upper-case names stay at any age
    // shown.
    const Entry entries[] = {
        {"old.archive.part", now - 8 * 24h, false},
        {"exactly-seven-days.part", now - 7 * 24h, true},
        {"just-over.part", now - 7 * 24h - 1us, false},
        {"future.part", now + 1h, true},
        {"fresh.part", now - 1h, true},
        {"old.archive.part.meta", now - 30 * 24h, true},
        {"old.archive", now - 30 * 24h, false},  // verified, then its extraction failed
        {"fresh.archive", now - 1h, true},
        {"old.archive.meta", now - 30 * 24h, true},
        {"OLD.PART", now - 30 * 24h, true},
        {"OLD.ARCHIVE", now - 30 * 24h, true},
    };
    for (const auto& e : entries) touch(d / e.name, e.written);
    // Name and age both fit, so only being a folder keeps it.
    fs::create_directories(d / "folder.part");
    fs::last_write_time(d / "folder.part", now - 30 * 24h);

    log::LogCapture capture("trace");
    sweep_stale_downloads(root, now);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(d / e.name), e.stays) << e.name;
    EXPECT_TRUE(fs::is_directory(d / "folder.part"));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(SweepTest, StoreStageCollectsObjectsNoVersionLinks) {
    const fs::path root = fresh("store");
    // The file names begin with "aa" and "bb", not "ab": the collection takes what a shard folder
    // holds without comparing the two.
    const fs::path shard = store_dir(root) / "ab";
    fs::create_directories(shard);
    std::ofstream(shard / std::string(64, 'a')) << "orphan";
    std::ofstream(shard / std::string(64, 'b')) << "in use";
    fs::create_directories(versions_dir(root) / "1.0.0");
    fs::create_hard_link(shard / std::string(64, 'b'), versions_dir(root) / "1.0.0" / "file");

    log::LogCapture capture("trace");
    // Within its grace an unlinked object stays: an interrupted install will link it.
    sweep_store(root, fs::file_time_type::clock::now());
    EXPECT_TRUE(fs::exists(shard / std::string(64, 'a')));
    EXPECT_EQ(capture.count("gc_store freed"), 0u);

    // Passing a time eight days ahead ends the grace of a file made a moment ago.
    sweep_store(root, fs::file_time_type::clock::now() + 8 * 24h);
    EXPECT_FALSE(fs::exists(shard / std::string(64, 'a')));
    EXPECT_TRUE(fs::exists(shard / std::string(64, 'b')));
    EXPECT_EQ(capture.count("INFO quillhaven_launcher_lib::install::sweep: startup sweep: gc_store freed bytes=6"), 1u);

    // Nothing to free: no line of its own.
    const auto before = capture.count("quillhaven_launcher_lib::install::sweep");
    sweep_store(root, fs::file_time_type::clock::now() + 8 * 24h);
    EXPECT_EQ(capture.count("quillhaven_launcher_lib::install::sweep"), before);

    // The lock cannot be had: a warning, and start-up goes on.
    fs::remove_all(locks_dir(root));
    fs::create_directories(locks_dir(root).parent_path());
    std::ofstream(locks_dir(root)) << "a file where the locks folder belongs";
    sweep_store(root, fs::file_time_type::clock::now());
    EXPECT_EQ(capture.count("WARN quillhaven_launcher_lib::install::sweep: startup sweep: gc_store: I/O error: "), 1u);
}

// Cut-off fetches in the store age out as partial downloads do, by their last write.
TEST(SweepTest, StoreStageAgesOutCutOffFetches) {
    const fs::path root = fresh("store-parts");
    const fs::path shard = store_dir(root) / "cd";
    fs::create_directories(shard);
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        std::string name;
        fs::file_time_type written;
        bool stays;
    };
    // All four files are new, so by their status change none would be old enough. The first two go
    // only because the last write counts.
    const Entry entries[] = {
        {std::string(64, 'c') + ".part", now - 40 * 24h, false},
        {std::string(64, 'd') + ".part", now - 7 * 24h - 1s, false},
        {std::string(64, 'e') + ".part", now - 6 * 24h, true},
        {std::string(64, 'f') + ".part", now + 1h, true},
    };
    for (const auto& e : entries) touch(shard / e.name, e.written);
    sweep_store(root, now);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(shard / e.name), e.stays) << e.name;
}

}  // namespace
}  // namespace qh
