/*
 * Checks the object store under a temporary data folder: asking for objects, placing them into
 * version folders, and collecting what no version uses. The tests write object files directly,
 * place them with place_store_object or a StorePlacer, and then look at the disk. The hard link
 * count ties the two halves together: placing by link raises it, deleting a version lowers it, and
 * gc_store frees an object whose count is down to one once its grace is over. The collection's
 * time is passed in through StoreCollection, so no test waits for a grace to end.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "data/lock.hpp"
#include "log/log_capture.hpp"
#include "data/paths.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::read_file;
using qh::testing::write_file;

// These are not the hashes of the bytes stored under them: the calls tested here go by name, size
// and links. The first two characters name the shard folder, so kA lies in "aa" and kB in "bb".
const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "c";

// The store's own name counts as one, so 1 means that no version links the object and 2 that one
// version file does.
std::uint64_t links_of(const fs::path& p) { return fs::hard_link_count(p); }

// A collection that runs once every unlinked object's grace is over.
StoreCollection after_grace() { return StoreCollection{.now = std::chrono::system_clock::now() + kStoreGrace + std::chrono::hours(1)}; }

class StoreTest : public ::testing::Test {
protected:
    // One level below the temporary folder, which leaves room beside the data folder for the
    // targets of planted links.
    fs::path root() const { return dir.path() / "data"; }
    fs::path object(const std::string& sha) const { return store_object_path(root(), sha); }
    void put_object(const std::string& sha, const std::string& bytes) { write_file(object(sha), bytes); }
    // A version file that shares the object, as the link job leaves it.
    void link_into_version(const std::string& version, const std::string& sha, const std::string& rel) {
        // A failing ASSERT_TRUE returns from this helper only; the calling test carries on with
        // its next statement.
        ASSERT_TRUE(place_store_object(object(sha), root() / "versions" / version, rel));
    }

    qh::testing::TempDir dir;
};

TEST_F(StoreTest, PresenceIsARegularFileOfExactlyTheSize) {
    put_object(kA, "12345");
    EXPECT_TRUE(store_has_object(root(), kA, 5));
    EXPECT_FALSE(store_has_object(root(), kA, 4));
    EXPECT_FALSE(store_has_object(root(), kA, 6));
    EXPECT_FALSE(store_has_object(root(), kB, 5));  // missing

    // A folder has a size of its own, often 4096 bytes, so that and 0 are both tried: neither may
    // make it pass for an object.
    fs::create_directories(object(kB));
    EXPECT_FALSE(store_has_object(root(), kB, 0));
    EXPECT_FALSE(store_has_object(root(), kB, 4096));
    fs::remove(object(kB));

    // A pipe reports size 0, so the size alone would match and only the file type tells it apart.
    ASSERT_EQ(::mkfifo(object(kB).c_str(), 0600), 0);
    EXPECT_FALSE(store_has_object(root(), kB, 0));
    fs::remove(object(kB));

    // A link to a file of the right size is no object.
    write_file(dir / "elsewhere", "12345");
    fs::create_symlink(dir / "elsewhere", object(kB));
    EXPECT_FALSE(store_has_object(root(), kB, 5));

    // Nor is a file of the right size behind a shard folder that is a link.
    write_file(dir / "other-shard" / kB, "12345");
    // remove_all deletes the planted link without following it. The shard folder has to go as
    // well, since its name is needed for the next link.
    fs::remove_all(object(kB).parent_path());
    fs::create_directory_symlink(dir / "other-shard", object(kB).parent_path());
    EXPECT_FALSE(store_has_object(root(), kB, 5));

    // A digest of another form names no path at all.
    EXPECT_FALSE(store_has_object(root(), "../../elsewhere", 5));
    // The length is right and A is a hex digit, but names in the store are lower case, so this is
    // refused too.
    EXPECT_FALSE(store_has_object(root(), std::string(64, 'A'), 5));
}

TEST_F(StoreTest, PlacingLinksAndReplacesWhatStandsThere) {
    put_object(kA, "object bytes");
    const fs::path version = root() / "versions" / "1.0.0";
    write_file(version / "bin" / "game", "old content");
    ASSERT_TRUE(place_store_object(object(kA), version, "bin/game"));
    EXPECT_EQ(read_file(version / "bin" / "game"), "object bytes");
    // Two names for one file: the target was swapped for a link, not filled with a copy of the
    // bytes.
    EXPECT_EQ(links_of(object(kA)), 2u);

    // Missing parents are made; a backslash separates as well.
    ASSERT_TRUE(place_store_object(object(kA), version, "data\\deep\\file.bin"));
    // The object itself, bin/game and data/deep/file.bin.
    EXPECT_EQ(links_of(object(kA)), 3u);
    EXPECT_TRUE(fs::equivalent(object(kA), version / "data" / "deep" / "file.bin"));

    // The two-path form.
    ASSERT_TRUE(place_store_object(object(kA), version / "top.bin"));
    EXPECT_TRUE(fs::equivalent(object(kA), version / "top.bin"));

    // A folder at the target is an error and stays as it was.
    fs::create_directories(version / "folder" / "inner");
    auto r = place_store_object(object(kA), version, "folder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(version / "folder" / "inner"));
}

TEST_F(StoreTest, PlantedLinksNeverRedirectTheWrite) {
    put_object(kA, "object bytes");
    const fs::path version = root() / "versions" / "1.0.0";
    const fs::path outside = dir / "outside";
    write_file(outside / "precious", "keep me");

    // A link at the target itself is removed, not followed.
    fs::create_directories(version);
    // Writing through this link would put the object's bytes into "precious", which the read below
    // would show.
    fs::create_symlink(outside / "precious", version / "game");
    ASSERT_TRUE(place_store_object(object(kA), version, "game"));
    EXPECT_FALSE(fs::is_symlink(version / "game"));
    EXPECT_TRUE(fs::equivalent(object(kA), version / "game"));
    EXPECT_EQ(read_file(outside / "precious"), "keep me");

    // So is a dangling one.
    fs::create_symlink(dir / "nowhere", version / "dangling");
    ASSERT_TRUE(place_store_object(object(kA), version, "dangling"));
    EXPECT_TRUE(fs::equivalent(object(kA), version / "dangling"));
    // Opening a dangling link for writing can create the file it points to, so the target's
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A link standing for a parent folder refuses the placement.
    fs::create_directory_symlink(outside, version / "bin");
    // Through the link this path leads to the outside file itself, so following "bin" would
    // replace the very file checked below.
    auto r = place_store_object(object(kA), version, "bin/precious");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_NE(r.error().display().find("a link or a file stands where a folder belongs"), std::string::npos);
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
    // The listing also catches a temporary file left behind in the outside folder.
    EXPECT_EQ(qh::testing::entries(outside), std::vector<std::string>{"precious"});

    // The copy fallback never writes through a link either.
    fs::create_symlink(outside / "precious", version / "copied");
    // EXDEV is the error for a hard link across file systems. Returning it from the LinkMaker
    // forces the copy path although both folders lie on the same one.
    const LinkMaker failing = [](const platform::Folder&, const fs::path&, const std::string&) { return EXDEV; };
    ASSERT_TRUE(place_store_object(object(kA), version, "copied", failing));
    EXPECT_FALSE(fs::is_symlink(version / "copied"));
    EXPECT_EQ(read_file(version / "copied"), "object bytes");
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
}

TEST_F(StoreTest, CopyFallbackKeepsTheVersionWhenTheObjectIsCollected) {
    put_object(kA, "object bytes");
    ::chmod(object(kA).c_str(), 0744);
    const fs::path version = root() / "versions" / "1.0.0";
    const LinkMaker failing = [](const platform::Folder&, const fs::path&, const std::string&) { return EXDEV; };
    ASSERT_TRUE(place_store_object(object(kA), version, "bin/game", failing));
    EXPECT_EQ(read_file(version / "bin" / "game"), "object bytes");
    // A copy is a file of its own, so the object's count stays at 1 and the collector sees an
    // object that no version uses.
    EXPECT_FALSE(fs::equivalent(object(kA), version / "bin" / "game"));
    EXPECT_EQ(links_of(object(kA)), 1u);
    // The copy keeps the object's mode: the client stays runnable.
    EXPECT_EQ(fs::status(version / "bin" / "game").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // The grace is over and the count is 1, so the object goes, and "object bytes" accounts for
    // the 12 bytes reported. The version must not depend on it any more.
    auto freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 12u);
    EXPECT_FALSE(fs::exists(object(kA)));
    EXPECT_EQ(read_file(version / "bin" / "game"), "object bytes");

    // Link and copy both failing is Io, and nothing is left at the target.
    auto r = place_store_object(dir / "no-such-object", version, "other", failing);
    // The link maker fails by design and the source does not exist, so the copy has nothing to
    // read either.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(version / "other"));
}

// The shards kept open for a run answer as the one-object query does, whatever stands in the
// store; a shard missing at first is found once made, unless the run keeps its misses.
TEST_F(StoreTest, ShardsKeptOpenAnswerAsTheOneObjectQuery) {
    // Six of the digests share the shard "aa", so later questions can be answered from a shard
    // that is already open. behind_link gets "bb", because that whole shard is to be a link.
    const std::string placed = std::string(63, 'a') + "1", touched = std::string(63, 'a') + "2";
    const std::string small = std::string(63, 'a') + "3", folder = std::string(63, 'a') + "4";
    const std::string linked = std::string(63, 'a') + "5", missing = std::string(63, 'a') + "6";
    const std::string behind_link = std::string(63, 'b') + "1";
    for (const auto& sha : {placed, touched, small}) put_object(sha, "12345");
    // The mark separates Placed from Touched, so "touched" is left without it. "small" is marked
    // as well, which leaves its size, 5 where 6 is asked for, as the only reason for Missing.
    ASSERT_TRUE(mark_object_placed(object(placed)));
    ASSERT_TRUE(mark_object_placed(object(small)));
    fs::create_directories(object(folder));
    write_file(dir / "elsewhere", "12345");
    fs::create_symlink(dir / "elsewhere", object(linked));
    write_file(dir / "other-shard" / behind_link, "12345");
    // Marked like a good object, so that the linked shard folder is the only reason left for
    // Missing.
    ASSERT_TRUE(mark_object_placed(dir / "other-shard" / behind_link));
    fs::create_directory_symlink(dir / "other-shard", object(behind_link).parent_path());

    struct Case {
        std::string sha;
        std::uint64_t size;
        ObjectState expected;
    };
    const Case cases[] = {
        {placed, 5, ObjectState::Placed},       {touched, 5, ObjectState::Touched},
        {small, 6, ObjectState::Missing},       {folder, 0, ObjectState::Missing},
        {linked, 5, ObjectState::Missing},      {missing, 5, ObjectState::Missing},
        {behind_link, 5, ObjectState::Missing}, {std::string(64, 'A'), 5, ObjectState::Missing},
        {"../../elsewhere", 5, ObjectState::Missing},
    };
    // The table holds for both settings. Each pass builds its own StoreShards, so no open shard or
    // remembered miss is carried over.
    for (bool keep_misses : {false, true}) {
        StoreShards shards(root(), keep_misses);
        for (const auto& c : cases) {
            EXPECT_EQ(store_object_state(root(), c.sha, c.size), c.expected) << c.sha;
            EXPECT_EQ(shards.state(c.sha, c.size), c.expected) << c.sha << " keep_misses " << keep_misses;
        }
        // Shard "cc" does not exist at the first question. Once the object is put and marked, a
        // run that keeps its misses still answers Missing, while the other looks again and finds
        // it Placed.
        const std::string later = std::string(63, 'c') + "1";
        EXPECT_EQ(shards.state(later, 5), ObjectState::Missing);
        put_object(later, "12345");
        ASSERT_TRUE(mark_object_placed(object(later)));
        EXPECT_EQ(shards.state(later, 5), keep_misses ? ObjectState::Missing : ObjectState::Placed);
        // The next pass needs "cc" to be missing again for its first question.
        fs::remove_all(object(later).parent_path());
    }
}

// A placer keeps the folders it made open for the next entries, and places as
// place_store_object does: what stands at a target goes unless it is a folder, and a link
// standing for a folder refuses the placement.
TEST_F(StoreTest, APlacerPlacesAsTheOneObjectPlacing) {
    put_object(kA, "object bytes");
    const fs::path version = root() / "versions" / "1.0.0";
    const fs::path outside = dir / "outside";
    write_file(outside / "precious", "keep me");
    // Nothing has made the version folder yet, so this has to succeed on a missing one. The
    // placer's relative paths start from it.
    auto base = platform::Folder::open_within(version, {});
    ASSERT_TRUE(base);
    StoreShards shards(root(), false);
    // Locals are destroyed in reverse order, so the placer goes before the shards and the base
    // folder it was built from.
    StorePlacer placer(shards, *base);

    // More folders than it keeps open, then the first ones again.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(placer.place(kA, fmt::format("d{}\\e/f{}", i, round))) << i;
    // Round 0 made d0 to d39, each with a folder e, and round 1 came back to all forty. A folder
    // dropped from the open set in between had to be opened again and still lead to the same
    // place.
    for (int i = 0; i < 40; ++i)
        for (int round = 0; round < 2; ++round)
            EXPECT_TRUE(fs::equivalent(object(kA), version / fmt::format("d{}/e/f{}", i, round)));
    // 40 folders times 2 rounds make 80 links, plus the store's own name.
    EXPECT_EQ(links_of(object(kA)), 81u);

    // These obstacles appear after the placer has already worked in d0/e, so it has to deal with
    // what stands there at the time of placing.
    write_file(version / "d0/e/old", "old content");
    fs::create_symlink(outside / "precious", version / "d0/e/planted");
    fs::create_directories(version / "d0/e/folder/inner");
    fs::create_directory_symlink(outside, version / "bin");
    struct Case {
        const char* what;
        std::string sha;
        std::string relative;
        bool placed;
        const char* message;  // in the error
    };
    // "d0/e/f0" is a file placed in round 0, so it cannot serve as a folder. The digest ending in
    // "f" is missing from the existing shard "aa", while kB's shard "bb" was never made. An empty
    // message matches any text, so those two cases check the error kind alone.
    const Case cases[] = {
        {"a file at the target", kA, "d0/e/old", true, ""},
        {"a link at the target", kA, "d0/e/planted", true, ""},
        {"a folder at the target", kA, "d0/e/folder", false, "Is a directory"},
        {"a link for a parent folder", kA, "bin/precious", false, "a link or a file stands where a folder belongs"},
        {"a file for a parent folder", kA, "d0/e/f0/x", false, "a link or a file stands where a folder belongs"},
        {"no such object", std::string(63, 'a') + "f", "d0/e/none", false, ""},
        {"no such shard", kB, "d0/e/none", false, ""},
    };
    for (const auto& c : cases) {
        auto r = placer.place(c.sha, c.relative);
        if (c.placed) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().display();
            EXPECT_FALSE(fs::is_symlink(version / c.relative)) << c.what;
            EXPECT_TRUE(fs::equivalent(object(kA), version / c.relative)) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
        EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.what << ": " << r.error().display();
    }
    EXPECT_TRUE(fs::is_directory(version / "d0/e/folder/inner"));
    // Both cases without an object aimed at this name; a failed placement leaves no empty file.
    EXPECT_FALSE(fs::exists(version / "d0/e/none"));
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
    EXPECT_EQ(qh::testing::entries(outside), std::vector<std::string>{"precious"});
}

TEST_F(StoreTest, CollectionFreesWhatNoVersionLinks) {
    put_object(kA, "shared by two");  // 13 bytes
    put_object(kB, "only in 1.0.0");  // 13 bytes
    link_into_version("1.0.0", kA, "a");
    link_into_version("1.0.0", kB, "b");
    link_into_version("2.0.0", kA, "a");
    EXPECT_EQ(links_of(object(kA)), 3u);

    // The counts are 3 and 2, so neither object is unlinked and the expired grace alone frees
    // nothing.
    auto freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 0u);

    // Deleting the version lowers kA's count from 3 to 2 and kB's from 2 to 1, so only kB's 13
    // bytes are to be freed.
    fs::remove_all(root() / "versions" / "1.0.0");
    log::LogCapture capture("debug");
    freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 13u);
    EXPECT_TRUE(fs::exists(object(kA)));
    EXPECT_EQ(links_of(object(kA)), 2u);
    EXPECT_FALSE(fs::exists(object(kB)));
    EXPECT_FALSE(fs::exists(object(kB).parent_path()));  // its emptied shard went too
    EXPECT_EQ(capture.count("DEBUG quillhaven_launcher_lib::store: gc_store: removed orphan " + object(kB).string()), 1u);

    fs::remove_all(root() / "versions" / "2.0.0");
    freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 13u);
    // kA's last link is gone too, and with it the shard "aa". The store folder itself stays,
    // empty.
    EXPECT_TRUE(fs::is_empty(store_dir(root())));
}

// A store with every shard, collected side by side: exactly the objects no version links go,
// and the shards they emptied.
TEST_F(StoreTest, CollectionOfEveryShardFreesExactlyWhatNoVersionLinks) {
    std::vector<std::string> linked, orphans;
    // A name has 2 + 61 + 1 = 64 characters. Shards divisible by 3 get an orphan and nothing else,
    // so 86 shards have to vanish; the other 170 keep a linked object.
    for (unsigned shard = 0; shard < 256; ++shard) {
        const std::string prefix = fmt::format("{:02x}", shard);
        orphans.push_back(prefix + std::string(61, 'e') + "0");
        if (shard % 3 != 0) linked.push_back(prefix + std::string(61, 'e') + "1");
    }
    for (const auto& sha : orphans) put_object(sha, "orphan");  // 6 bytes
    for (const auto& sha : linked) {
        put_object(sha, "linked");
        link_into_version("1.0.0", sha, sha);
    }
    auto freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    // 6 x 256 = 1536 bytes. The total is gathered from shards collected side by side, so an amount
    // lost between them would show here.
    EXPECT_EQ(*freed, 6u * orphans.size());
    for (const auto& sha : orphans) EXPECT_FALSE(fs::exists(object(sha))) << sha;
    for (const auto& sha : linked) EXPECT_TRUE(fs::exists(object(sha))) << sha;
    for (unsigned shard = 0; shard < 256; ++shard)
        EXPECT_EQ(fs::exists(store_dir(root()) / fmt::format("{:02x}", shard)), shard % 3 != 0) << shard;
}

TEST_F(StoreTest, CollectionLeavesPartsLooseFilesAndWhatIsNoFile) {
    const fs::path shard = store_dir(root()) / "cd";
    // The collection looks from one hour past the grace. With its write time set to now plus
    // kStoreGrace, the part is only one hour old by that clock.
    write_file(shard / (std::string(64, 'c') + ".part"), "cut off");
    // Last written well within the grace of the collection below.
    fs::last_write_time(shard / (std::string(64, 'c') + ".part"), fs::file_time_type::clock::now() + kStoreGrace);
    // The sidecar is judged as an orphan is: nothing links it and its grace is over, so it goes
    // although its part stays.
    write_file(shard / (std::string(64, 'c') + ".part.meta"), "\"etag\"");
    write_file(store_dir(root()) / "loose", "outside any shard");
    fs::create_directories(store_dir(root()) / "ee" / "nested");
    write_file(store_dir(root()) / "ee" / "nested" / "deep", "not looked at");
    // The pipe and the nested folder keep "ee" from being empty, so that shard must survive.
    ASSERT_EQ(::mkfifo((store_dir(root()) / "ee" / "fifo").c_str(), 0600), 0);
    fs::create_directories(store_dir(root()) / "ff");  // empty before collection
    // A link standing for a shard folder is removed itself, never walked.
    write_file(dir / "outside" / "precious", "keep");
    // "precious" has a single link, so a walk through "99" would take it for an orphan and free
    // it.
    fs::create_directory_symlink(dir / "outside", store_dir(root()) / "99");

    auto freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    // The quotes count, which makes 6 bytes; had the part gone as well, its 7 bytes would make it
    // 13.
    EXPECT_EQ(*freed, 6u);  // the sidecar
    EXPECT_EQ(qh::testing::entries(shard), std::vector<std::string>{std::string(64, 'c') + ".part"});
    EXPECT_TRUE(fs::exists(store_dir(root()) / "loose"));
    EXPECT_TRUE(fs::exists(store_dir(root()) / "ee" / "nested" / "deep"));
    EXPECT_TRUE(fs::exists(store_dir(root()) / "ee" / "fifo"));
    EXPECT_FALSE(fs::exists(store_dir(root()) / "ff"));
    EXPECT_EQ(read_file(dir / "outside" / "precious"), "keep");
    // symlink_status looks at the link itself. A following check would report on the outside
    // folder, which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_dir(root()) / "99")));
}

TEST_F(StoreTest, NoStoreMeansNoLockFile) {
    // Without a store folder the collection reports 0 bytes and makes no lock file on the way.
    auto freed = gc_store(root(), after_grace());
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 0u);
    EXPECT_FALSE(fs::exists(store_lock_path(root())));
}

TEST_F(StoreTest, CollectionWaitsForAnInstallHoldingTheStoreShared) {
    put_object(kA, "orphan");
    auto shared = lock_store_shared(root());
    ASSERT_TRUE(shared);
    // launch::async starts a thread at once. A deferred call would run only at get(), and wait_for
    // would answer deferred instead of timeout.
    auto collecting = std::async(std::launch::async, [&] { return gc_store(root(), after_grace()); });
    EXPECT_EQ(collecting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(object(kA)));
    // This has to come before get(), which would otherwise wait for a collection that is itself
    // waiting for this lock.
    release_lock_file(std::move(*shared));
    auto freed = collecting.get();
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 6u);
}

// What no version links yet stays for its grace, counted from its last status change (the
// fetch's rename, or the unlink of its last version); a deleted version's own objects go at once.
TEST_F(StoreTest, UnlinkedObjectsStayForTheirGraceUnlessReclaimed) {
    // A program can set a file's write time but not its status change time, so the cases keep the
    // files new and move the collection's clock instead.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* what;
        StoreCollection how;
        bool a_stays, b_stays;
    };
    // The grace ends between six and eight days. With the clock set back the object's age is
    // negative, which counts as within its grace. Reclaiming waives the grace but not the link
    // check: kB goes at once, while kA with its count of 2 stays.
    const Case cases[] = {
        {"now", StoreCollection{.now = now}, true, true},
        {"six days on", StoreCollection{.now = now + std::chrono::hours(6 * 24)}, true, true},
        {"eight days on", StoreCollection{.now = now + std::chrono::hours(8 * 24)}, false, false},
        {"an hour ago (the clock went back)", StoreCollection{.now = now - std::chrono::hours(1)}, true, true},
        {"now, with b reclaimed", StoreCollection{.now = now, .reclaim = {kB}}, true, false},
        {"now, with a linked one reclaimed", StoreCollection{.now = now, .reclaim = {kA}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new data folder gives both objects a new status change time and drops the version left
        // by the case before.
        fs::remove_all(root());
        put_object(kA, "linked");
        put_object(kB, "fetched, not linked yet");
        // Only the last case links kA. In the others both objects are unlinked, so eight days on
        // both go.
        if (c.how.reclaim == std::vector<std::string>{kA}) link_into_version("1.0.0", kA, "a");
        auto freed = gc_store(root(), c.how);
        ASSERT_TRUE(freed);
        EXPECT_EQ(fs::exists(object(kA)), c.a_stays);
        EXPECT_EQ(fs::exists(object(kB)), c.b_stays);
    }
}

}  // namespace
}  // namespace qh
