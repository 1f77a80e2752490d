// verify_version, delete_version and repair_version against installed packaged versions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "install/record.hpp"
#include "upkeep/repair.hpp"
#include "upkeep/verify.hpp"
#include "upkeep/delete.hpp"
#include "integration/package_fixture.hpp"
#include "data/lock.hpp"
#include "log/log_capture.hpp"
#include "store/store.hpp"
#include "support/bind_mount.hpp"
#include "support/immutable_file.hpp"
#include "commands/manifest.hpp"
#include "upkeep/sweep.hpp"

namespace fs = std::filesystem;
using namespace qh;
using namespace qh::testing;

namespace {

// Damages an installed version on disk, in its record or through its locks, then checks what each
// operation returns, which events it sends and what it leaves behind. Every fixture test begins
// with 1.0.0 freshly published and installed. Its files are hard links to store objects named by
// sha256, and that drives most cases: a file removed from the version can be linked again from the
// store, while a write in place spoils the object too and forces a download. Tests of waiting and
// refusal hold a version or lock file themselves, or start a second operation from inside an event
// callback. The last test needs no installation and pins the events' JSON.
class UpkeepTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        exe = bytes_of(300 * 1024, 11);
        a = bytes_of(100 * 1024, 12);
        b = "b content";
        c = "c content";
        // The order matters: the tests count files by it, so data/b.txt is `files[2]` in the
        // record and file_index 3 in events. The four contents must also differ, since equal files
        // would share one object and upset the link counts and freed bytes checked below.
        publish("1.0.0", {{"bin/game", exe}, {"data/a.bin", a}, {"data/b.txt", b}, {"c.txt", c}});
        install_ok("1.0.0");
    }

    fs::path file(const std::string& rel) const { return installed("1.0.0", rel); }

    // Rewrites the version's record through `edit`.
    void edit_record(const std::function<void(InstallRecord&)>& edit, const std::string& version = "1.0.0") {
        auto r = read_install_record(read_file(install_record_path(root, version)));
        // A failed ASSERT returns from this helper alone, not from the test that called it; the
        // record is then left as it was.
        ASSERT_TRUE(r);
        edit(*r);
        write_file(install_record_path(root, version), write_install_record(*r));
    }

    // Changes one byte of the file in place: the store object behind its link changes too.
    static void corrupt_in_place(const fs::path& p) {
        // Opened without truncating or replacing, so the inode stays the same and the store's name
        // for it sees the change.
        const int fd = ::open(p.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Offset 10 lies inside the 300 KiB client, so the size stays right and the hash alone can
        // show the damage. On the 9-byte texts the same write would lengthen the file to 11 bytes.
        ASSERT_EQ(::pwrite(fd, "\xff", 1, 10), 1);
        ::close(fd);
    }

    // Runs with the default RepairOptions; a test that fakes the disk's free space calls
    // repair_version itself.
    Result<RepairReport> repair(EventLog& ev, const std::string& version = "1.0.0") {
        return repair_version(root, *client, running, data_size, version, ev.sink());
    }

    std::string exe, a, b, c;
    // Starts empty. A test feigns a running game by adding an entry under the mutex; no process is
    // started.
    RunningGames running;
};

TEST_F(UpkeepTest, VerifyReportsEachKindOfDamage) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<std::pair<std::string, std::string>> issues;  // reason "...": a prefix
    };
    const fs::path target = file("data/a.bin");
    auto replace = [&](const std::string& bytes) {
        // Removing first gives the new bytes an inode of their own. Writing over the old name
        // would change the store object as well, and the next case installs from that store.
        fs::remove(target);
        write_file(target, bytes);
    };
    // One flipped bit at an unchanged size, so the size comparison passes and the hash has to
    // catch it.
    std::string changed = a;
    changed[5] ^= 0x01;
    // A damaged file gives one issue for its entry. The short one, for instance, is reported by
    // size alone (102400 expected, 102399 found), with no hash mismatch beside it.
    const Case cases[] = {
        {"intact", [] {}, {}},
        {"changed bytes", [&] { replace(changed); },
         {{"data/a.bin", fmt::format("sha256 mismatch: expected {}, got {}", sha_of(a), sha_of(changed))}}},
        {"one byte short", [&] { replace(a.substr(1)); },
         {{"data/a.bin", fmt::format("size mismatch: expected {} bytes, got {}", a.size(), a.size() - 1)}}},
        {"missing", [&] { fs::remove(target); }, {{"data/a.bin", "missing"}}},
        {"folder", [&] { fs::remove(target); fs::create_directories(target / "inner"); }, {{"data/a.bin", "not a file"}}},
        {"fifo", [&] { fs::remove(target); ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, {{"data/a.bin", "not a file"}}},
        {"link to a good copy", [&] {
             // The copy's bytes are right, so the refusal has to come from the entry being a link
             // and not from its content.
             write_file(dir / "copy", a);
             fs::remove(target);
             fs::create_symlink(dir / "copy", target);
         }, {{"data/a.bin", "not a file"}}},
        {"client_exe with ..", [&] { edit_record([](InstallRecord& r) { r.client_exe = "../../bin/game"; }); },
         {{"../../bin/game", "invalid client_exe path: contains '..' or other special component: ../../bin/game"}}},
        {"client missing and a file short", [&] {
             // The client is looked at twice, once as the record's client_exe and once as a listed
             // file, so its absence is reported twice. The short c.txt after it shows that
             // verification goes on past the first damage.
             fs::remove(file("bin/game"));
             fs::remove(file("c.txt"));
             write_file(file("c.txt"), "c");
         },
         {{"bin/game", "missing"}, {"bin/game", "missing"},
          {"c.txt", fmt::format("size mismatch: expected {} bytes, got 1", c.size())}}},
    };
    for (const auto& k : cases) {
        // The damage may be a folder, a FIFO or an edited record, so the whole version goes,
        // record included, before the next case installs it again.
        fs::remove_all(version_dir(root, "1.0.0"));
        install_ok("1.0.0");
        k.damage();
        auto report = verify_version(root, "1.0.0");
        ASSERT_TRUE(report) << k.what << ": " << report.error().display();
        // One check for client_exe and four for the listed files. Missing and misshapen entries
        // count as checked too, so the number is the same in every case.
        EXPECT_EQ(report->checked_files, 5u) << k.what;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& i : report->issues) got.emplace_back(i.path, i.reason);
        // Compares the whole list, its order and the full text of each reason.
        EXPECT_EQ(got, k.issues) << k.what;
        EXPECT_EQ(report->ok, k.issues.empty()) << k.what;
    }
    // The page's form.
    EXPECT_EQ(json::to_json(VerifyReport{false, {{"x", "missing"}}, 2}).dump(),
              R"({"ok":false,"issues":[{"path":"x","reason":"missing"}],"checked_files":2})");
}

TEST_F(UpkeepTest, VerifyOfAnArchiveInstallLooksAtItsExecutablesOnly) {
    // An empty file list is what marks an archive install; the record then still names its
    // executables.
    edit_record([](InstallRecord& r) {
        r.files.clear();
        // Never published, so this is the one issue expected; bin/game is still in place.
        r.server_exe = "bin/server";
    });
    fs::remove(file("data/a.bin"));  // not noticed: no per-file record
    auto report = verify_version(root, "1.0.0");
    ASSERT_TRUE(report);
    // client_exe and server_exe, with no listed files to add.
    EXPECT_EQ(report->checked_files, 2u);
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, "bin/server");
    EXPECT_EQ(report->issues[0].reason, "missing");
}

TEST_F(UpkeepTest, VerifyOfAVersionWithoutARecord) {
    auto r = verify_version(root, "9.9.9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Version '9.9.9' is not installed");

    // A record that is there but cannot be parsed is an error of its own kind, not a version that
    // is not installed.
    write_file(install_record_path(root, "1.0.0"), "{not json");
    r = verify_version(root, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);

    // A FIFO planted as the record does not hang the command: it is no file to read.
    fs::remove(install_record_path(root, "1.0.0"));
    ASSERT_EQ(::mkfifo(install_record_path(root, "1.0.0").c_str(), 0600), 0);
    r = verify_version(root, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);

    // The game's files are all still in the folder: without a record they do not make an installed
    // version.
    fs::remove(install_record_path(root, "1.0.0"));
    r = verify_version(root, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotInstalled);
}

TEST_F(UpkeepTest, DeleteFreesOnlyWhatThatVersionAloneUsed) {
    std::string readme2 = "only in 2.0.0";
    // Shares three of its four contents with 1.0.0, so those objects gain a third link, while
    // c.txt and c2.txt each belong to one version.
    publish("2.0.0", {{"bin/game", exe}, {"data/a.bin", a}, {"data/b.txt", b}, {"c2.txt", readme2}});
    install_ok("2.0.0");
    // Set beforehand so that the check after the delete can see it cleared.
    data_size.value = 99;

    log::LogCapture capture("info");
    ASSERT_TRUE(delete_version(root, running, data_size, "1.0.0"));
    EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
    EXPECT_FALSE(data_size.value);
    EXPECT_FALSE(fs::exists(object(c)));
    // Two names remain for each: the store's own and the link in 2.0.0. The three shared objects
    // had three before the delete.
    for (const std::string* kept : {&exe, &a, &b, &readme2}) EXPECT_EQ(fs::hard_link_count(object(*kept)), 2u);
    EXPECT_EQ(capture.count(fmt::format("INFO quillhaven_launcher_lib::commands::install: version deleted "
                                        "version=\"1.0.0\" gc_freed_bytes={}",
                                        c.size())),
              1u);

    ASSERT_TRUE(delete_version(root, running, data_size, "2.0.0"));
    // With the last version gone every object goes: 307200 + 102400 + 9 + 13 = 409622 bytes, the
    // figure expected in the log.
    for (const std::string* gone : {&exe, &a, &b, &readme2}) EXPECT_FALSE(fs::exists(object(*gone)));
    EXPECT_EQ(capture.count(fmt::format("gc_freed_bytes={}", exe.size() + a.size() + b.size() + readme2.size())), 1u);

    // A folder without its record can still be deleted; then nothing is freed.
    fs::create_directories(version_dir(root, "3.0.0") / "junk");
    ASSERT_TRUE(delete_version(root, running, data_size, "3.0.0"));
    // This text matches with or without the freed bytes after it; the next count shows that the
    // field is left out, not logged as 0.
    EXPECT_EQ(capture.count("version deleted version=\"3.0.0\""), 1u);
    EXPECT_EQ(capture.count("version deleted version=\"3.0.0\" gc_freed_bytes"), 0u);
}

TEST_F(UpkeepTest, DeleteLeavesAMountedFolderAndNamesIt) {
    struct Case {
        const char* version;
        const char* mount_at;  // under versions/
        bool version_stays;    // in the Library
    };
    // The first mount lies deep in a version that can itself be moved away. The second is the
    // version folder, and a mount point cannot be renamed, so it has to stay under versions/. That
    // one was never installed and has no record.
    const Case cases[] = {
        {"1.0.0", "1.0.0/data/bound", false},  // a mount inside the version
        {"bound", "bound", true},              // the version folder is the mount
    };
    // Inside this loop `c` is the case and hides the fixture's content of the same name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount_at);
        write_file(dir / "outside/precious", "keep me");
        const fs::path mount_point = versions_dir(root) / c.mount_at;
        BindMount mount(dir / "outside", mount_point);
        ASSERT_TRUE(mount.mounted());

        log::LogCapture capture("warn");
        auto r = delete_version(root, running, data_size, c.version);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        // A mount inside moves with its version out of sight: it is named where it now is.
        const std::string tail = (c.version_stays ? mount_point.string() : "/data/bound") +
                                 " in place: it is on another file system";
        EXPECT_NE(r.error().display().find(tail), std::string::npos) << r.error().display();
        EXPECT_EQ(capture.count(tail), 1u);
        // The folder behind the mount is untouched; a recursive removal that crossed into it would
        // have taken this file.
        EXPECT_EQ(read_file(dir / "outside/precious"), "keep me");
        EXPECT_EQ(fs::exists(version_dir(root, c.version)), c.version_stays);
    }
}

TEST_F(UpkeepTest, ADeleteThatFailsPartWayTakesTheWholeVersionOutOfSightAndTheSweepFinishesIt) {
    {
        // An immutable file cannot be unlinked, even by root, which stops the removal in the
        // middle. The guard lives in this block only, so the sweep below runs after it is gone.
        ImmutableFile locked(file("data/b.txt"));
        ASSERT_TRUE(locked.set);
        auto r = delete_version(root, running, data_size, "1.0.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        const std::string& shown = r.error().display();
        // The path shown is that of the renamed folder, not versions/1.0.0. Its name begins with a
        // dot and the rest is not fixed, so the text is matched in two pieces around it.
        EXPECT_NE(shown.find("could not remove " + versions_dir(root).string() + "/."), std::string::npos) << shown;
        EXPECT_NE(shown.find("/data/b.txt: Operation not permitted"), std::string::npos) << shown;
        EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
        // The leftover folder still holds files, yet it is not listed as an installed version.
        EXPECT_TRUE(scan_installed_records(root).empty());
        const auto left = entries(versions_dir(root));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].starts_with(".delete-")) << left[0];
    }
    run_startup_sweep(root);
    EXPECT_TRUE(entries(versions_dir(root)).empty());
}

TEST_F(UpkeepTest, ADeleteDuringARepairWaitsForIt) {
    // The repair fetches the damaged client slowly; the delete comes in the middle of it.
    corrupt_in_place(file("bin/game"));
    // At 400 KiB/s the 300 KiB client takes about three quarters of a second, which leaves time
    // for the delete to arrive during the download.
    Faults slow;
    slow.path_contains = "/store/";
    slow.bytes_per_second = 400.0 * 1024;
    server->set_faults(slow);
    std::future<Status> deleted;
    EventLog ev;
    ev.on_event = [&](const Json& e) {
        // Downloading events come repeatedly, and valid() lets just the first start the delete. It
        // needs its own thread: it waits for the repair, and the repair cannot go on until this
        // callback returns.
        if (e["type"] == "downloading" && !deleted.valid())
            deleted = std::async(std::launch::async, [&] { return delete_version(root, running, data_size, "1.0.0"); });
    };
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    // The repair finished its work although the delete was already asking for the version.
    EXPECT_EQ(report->repaired_files, 1u);
    ASSERT_TRUE(deleted.valid());
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(deleted.get());
    // Nothing of the version is left behind, the repaired file included.
    EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
    EXPECT_TRUE(entries(versions_dir(root)).empty());
}

TEST_F(UpkeepTest, AnInstallDuringARepairOrDeleteSaysWhatHoldsTheVersion) {
    // The repair fetches the damaged client slowly; the install comes in the middle of it.
    corrupt_in_place(file("bin/game"));
    Faults slow;
    slow.path_contains = "/store/";
    slow.bytes_per_second = 400.0 * 1024;
    server->set_faults(slow);
    std::optional<Status> during;
    EventLog ev;
    ev.on_event = [&](const Json& e) {
        // Here the install is called straight from the callback, while the repair waits for it to
        // return. That works because a held version makes an install fail at once, where a delete
        // would wait. `during` also keeps later events from starting another one.
        if (e["type"] == "downloading" && !during) {
            EventLog install_events;
            during = install(install_events, "1.0.0");
        }
    };
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(during);
    ASSERT_FALSE(*during);
    EXPECT_EQ(during->error().kind(), ErrorKind::AlreadyLocked);
    EXPECT_EQ(during->error().to_json().dump(), R"({"kind":"already_locked","message":"1.0.0 is being repaired"})");

    // A delete in this launcher, and a holder this launcher does not know (another instance).
    server->set_faults({});
    {
        // Held the way the launcher's own operations hold it, with the kind of work given, so the
        // refusal can say what is going on. The hold ends with the block.
        auto held = hold_version(root, "1.0.0", VersionWork::Delete);
        ASSERT_TRUE(held);
        EventLog install_events;
        auto r = install(install_events, "1.0.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "1.0.0 is being deleted");
    }
    {
        // Takes the lock file directly and registers no work, so the install finds the version
        // locked with nothing to name and falls back to the general message.
        auto other = try_lock_file(install_lock_path(root, "1.0.0"));
        ASSERT_TRUE(other);
        EventLog install_events;
        auto r = install(install_events, "1.0.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Launcher locked by another instance");
    }
    // With both holds gone the same install goes through, so the refusals above left nothing
    // locked.
    EventLog install_events;
    EXPECT_TRUE(install(install_events, "1.0.0"));
}

TEST_F(UpkeepTest, ARepairThatWaitedForALaunchFindsTheGameRunning) {
    fs::remove(file("data/b.txt"));
    auto launch = hold_version(root, "1.0.0", VersionWork::Launch);
    ASSERT_TRUE(launch);
    EventLog ev;
    // On a thread of its own, because the repair blocks until the launch lets go. Still being
    // unfinished after 300 ms is the sign that it waits and does not refuse.
    auto run = std::async(std::launch::async, [&] { return repair(ev); });
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The launch registers its game, then lets go of the version.
    {
        // The game must be registered before the hold is released. In the other order the repair
        // could take the version and find no game running.
        auto guard = lock_or_recover(running.mutex);
        running.games["1.0.0"] = RunningGame{"1.0.0", 4242};
    }
    launch->release();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::VersionRunning);
    // Not even "verifying" was sent: the running game is found before the repair looks at a file,
    // and the missing one stays missing.
    EXPECT_TRUE(ev.all().empty());
    EXPECT_FALSE(fs::exists(file("data/b.txt")));
}

TEST_F(UpkeepTest, DeleteRefusesARunningOrMissingVersion) {
    {
        // The block drops the guard before delete_version has to look into `running`.
        auto guard = lock_or_recover(running.mutex);
        running.games["1.0.0"] = RunningGame{"1.0.0", 4242};
    }
    auto r = delete_version(root, running, data_size, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Version '1.0.0' is currently running — close the game before deleting");
    EXPECT_TRUE(fs::exists(file("bin/game")));

    // The entry for 1.0.0 does not stand in the way of other versions; this one fails for having
    // no installation.
    r = delete_version(root, running, data_size, "4.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Version '4.0.0' is not installed");
}

TEST_F(UpkeepTest, RepairOfASoundVersionTakesNoLock) {
    // Collection holding the store would block a repair that asked for it.
    auto exclusive = lock_file_exclusive(store_lock_path(root));
    ASSERT_TRUE(exclusive);
    EventLog ev;
    // Run on another thread so that a repair stuck on the store lock shows as a timeout at the
    // wait below.
    auto run = std::async(std::launch::async, [&] { return repair(ev); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto report = run.get();
    ASSERT_TRUE(report);
    EXPECT_EQ(json::to_json(*report).dump(), R"({"repaired_files":0,"remaining_issues":[]})");
    // No "checking" in between: when verification finds nothing wrong, the run ends without going
    // through the files one by one.
    EXPECT_EQ(ev.types(), (std::vector<std::string>{"verifying", "done"}));
}

TEST_F(UpkeepTest, RepairRelinksADeletedFileFromAnIntactObject) {
    fs::remove(file("data/b.txt"));
    server->clear_requests();
    data_size.value = 5;
    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->repaired_files, 1u);
    EXPECT_TRUE(report->remaining_issues.empty());
    // One "checking" for each of the four files in record order, with "linking" right after the
    // third, data/b.txt. File numbers in events start at 1.
    EXPECT_EQ(ev.types(), (std::vector<std::string>{"verifying", "checking", "checking", "checking", "linking",
                                                    "checking", "done"}));
    EXPECT_EQ(ev.of("linking").at(0).dump(), R"({"type":"linking","file_index":3,"total":4})");
    EXPECT_EQ(ev.of("checking").at(3).dump(), R"({"type":"checking","file_index":4,"total":4})");
    // The object is still whole in the store, so a new link is enough and the server is not asked
    // for anything.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(fs::equivalent(file("data/b.txt"), object(b)));
    EXPECT_FALSE(data_size.value);
}

TEST_F(UpkeepTest, RepairFetchesAnObjectDamagedThroughItsLink) {
    corrupt_in_place(file("bin/game"));
    ASSERT_NE(read_file(object(exe)), exe);  // the store copy is the same file
    server->clear_requests();
    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->repaired_files, 1u);
    EXPECT_TRUE(report->remaining_issues.empty());
    // One request, for the damaged object alone; the three sound files cause none.
    EXPECT_EQ(object_requests(), (std::map<std::string, std::size_t>{{object_path_of(exe), 1}}));
    EXPECT_EQ(read_file(object(exe)), exe);
    EXPECT_TRUE(fs::equivalent(file("bin/game"), object(exe)));
    const auto downloads = ev.of("downloading");
    ASSERT_FALSE(downloads.empty());
    // The last progress event reports the whole body, 307200 of 307200 bytes, for the first of
    // four files.
    EXPECT_EQ(downloads.back(), (Json{{"type", "downloading"}, {"file_index", 1}, {"total_files", 4},
                                      {"downloaded", exe.size()}, {"total", exe.size()}}));
    EXPECT_EQ(ev.of("linking").size(), 1u);
}

// An object the store's disk cannot hold above its margin is refused before its first byte
// and leaves no part; with room, the same repair goes through.
TEST_F(UpkeepTest, RepairRefusesAnObjectTheDiskCannotHold) {
    // The object needs 300 KiB and 1 GiB must stay free. With 1 GiB + 100 KiB free there is room
    // for 100 KiB, so it is refused; with 2 GiB free it fits.
    constexpr std::uint64_t kKiB = 1ull << 10, kGiB = 1ull << 30;
    corrupt_in_place(file("bin/game"));
    EventLog ev;
    RepairOptions options;
    options.disk_space = [](const fs::path&) -> Result<DiskSpace> { return DiskSpace{kGiB + 100 * kKiB, 100 * kGiB}; };
    auto r = repair_version(root, *client, running, data_size, "1.0.0", ev.sink(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
    // The need is rounded up and the free space down: 300 KiB reads as 1 MiB, and 1 GiB + 100 KiB
    // as 1024 MiB.
    EXPECT_NE(r.error().text().find(fmt::format("needs 1 MiB, 1024 MiB free on {}, and 1024 MiB must stay free",
                                                store_dir(root).string())),
              std::string::npos)
        << r.error().text();
    EXPECT_FALSE(fs::exists(object(exe).string() + ".part"));
    // Progress may be announced before the refusal, but no event may report a received byte. The
    // loop also passes when there is no such event.
    for (const auto& d : ev.of("downloading")) EXPECT_EQ(d["downloaded"], 0u) << d.dump();

    options.disk_space = [](const fs::path&) -> Result<DiskSpace> { return DiskSpace{2 * kGiB, 100 * kGiB}; };
    EventLog again;
    auto report = repair_version(root, *client, running, data_size, "1.0.0", again.sink(), options);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(read_file(object(exe)), exe);
}

TEST_F(UpkeepTest, RepairReplacesAFolderOrAPlantedLinkWithoutTouchingWhatIsOutside) {
    fs::remove(file("data/a.bin"));
    // Made non-empty, so removing a single entry would not clear the way for the file.
    fs::create_directories(file("data/a.bin") / "inner");
    write_file(file("data/a.bin") / "inner" / "x", "x");
    write_file(dir / "outside" / "precious", "keep me");
    fs::remove(file("c.txt"));
    fs::create_symlink(dir / "outside" / "precious", file("c.txt"));

    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->repaired_files, 2u);
    EXPECT_TRUE(report->remaining_issues.empty());
    EXPECT_EQ(read_file(file("data/a.bin")), a);
    EXPECT_FALSE(fs::is_symlink(file("c.txt")));
    EXPECT_EQ(read_file(file("c.txt")), c);
    // The link itself was replaced; writing through it would have changed this file.
    EXPECT_EQ(read_file(dir / "outside" / "precious"), "keep me");
}

TEST_F(UpkeepTest, RepairNeverWritesThroughAShardFolderThatIsALink) {
    // The object's shard moved outside and a link left in its place.
    const std::string sha = sha_of(c);
    // Objects lie in folders named by the first two hex digits of their sha256.
    const fs::path shard = store_dir(root) / sha.substr(0, 2);
    const fs::path outside = dir / "elsewhere";
    fs::rename(shard, outside);
    // Following this link would lead to a perfectly good object, so a repair that did not look at
    // the folder itself would notice nothing.
    fs::create_directory_symlink(outside, shard);
    fs::remove(file("c.txt"));
    // Listed before the repair, so that anything added to or removed from the outside folder shows
    // afterwards.
    const auto outside_before = entries(outside);

    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->repaired_files, 1u);
    EXPECT_TRUE(report->remaining_issues.empty());
    EXPECT_FALSE(fs::is_symlink(shard));
    EXPECT_EQ(read_file(file("c.txt")), c);
    EXPECT_TRUE(fs::equivalent(file("c.txt"), object(c)));
    // Same bytes but another file: the version is linked to a new object in a real shard folder,
    // not to the one outside.
    EXPECT_FALSE(fs::equivalent(file("c.txt"), outside / sha));
    EXPECT_EQ(entries(outside), outside_before);
    EXPECT_EQ(read_file(outside / sha), c);
}

TEST_F(UpkeepTest, RepairRefusesRecordEntriesThatCouldNameAnythingElse) {
    struct Case {
        std::function<void(InstallRecord&)> edit;
        std::string message;
    };
    // Each edit is built to reach one particular check. The first sha has 19 characters and fails
    // on length; 64 times 'G' passes that and fails on the alphabet. Several added paths carry the
    // size and sha of c, whose object is sound, so the path is the one thing wrong with them.
    const Case cases[] = {
        {[](InstallRecord& r) { r.files[2].sha256 = "../../../../outside"; },
         R"(Installed version is incomplete or corrupt: invalid sha256 for package file "data/b.txt": sha256 must be 64 hex chars (got 19))"},
        {[](InstallRecord& r) { r.files[2].sha256 = std::string(64, 'G'); },
         R"(Installed version is incomplete or corrupt: invalid sha256 for package file "data/b.txt": sha256 must be lowercase hex)"},
        {[&](InstallRecord& r) { r.files.push_back({"./.", c.size(), sha_of(c)}); },
         R"(Installed version is incomplete or corrupt: invalid package file path "./.": names no file)"},
        {[](InstallRecord& r) { r.files.push_back({"../escape.txt", 3, std::string(64, 'a')}); },
         R"(Installed version is incomplete or corrupt: invalid package file path "../escape.txt": contains '..' or other special component: ../escape.txt)"},
        // The record's own name, however written, and write_atomic's sibling of it.
        {[&](InstallRecord& r) { r.files.push_back({".install.json", c.size(), sha_of(c)}); },
         R"(Installed version is incomplete or corrupt: invalid package file path ".install.json": names the install record)"},
        {[&](InstallRecord& r) { r.files.push_back({"./.Install.JSON", c.size(), sha_of(c)}); },
         R"(Installed version is incomplete or corrupt: invalid package file path "./.Install.JSON": names the install record)"},
        {[&](InstallRecord& r) { r.files.push_back({"..install.json.1.tmp", c.size(), sha_of(c)}); },
         R"(Installed version is incomplete or corrupt: invalid package file path "..install.json.1.tmp": names the install record)"},
    };
    for (const auto& k : cases) {
        fs::remove_all(version_dir(root, "1.0.0"));
        install_ok("1.0.0");
        edit_record(k.edit);
        // The first entry in the record, while the bad ones come third or last. Its return shows
        // that entries are checked as they are reached, and that earlier repairs stay when a later
        // entry fails.
        fs::remove(file("bin/game"));  // restored before the bad entry is reached
        server->clear_requests();
        EventLog ev;
        auto r = repair(ev);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InstallCorrupt);
        EXPECT_EQ(r.error().display(), k.message);
        EXPECT_TRUE(fs::equivalent(file("bin/game"), object(exe)));
        EXPECT_TRUE(object_requests().empty());
        EXPECT_EQ(ev.all().back()["type"], "checking");  // no "done" after a failure
        EXPECT_FALSE(fs::exists(dir / "outside"));
        // The record stays the record: the version is still listed and verifiable.
        EXPECT_TRUE(read_install_record(read_file(install_record_path(root, "1.0.0"))));
        // A malformed sha must not turn into the name of a lock file: every name here has seven
        // characters.
        for (const auto& e : fs::directory_iterator(locks_dir(root) / "store-hash"))
            EXPECT_EQ(e.path().filename().string().size(), 2u + 5u) << e.path();  // stripes only
    }
}

TEST_F(UpkeepTest, RepairWhoseObjectIsGoneFromTheServer) {
    fs::remove(file("bin/game"));
    fs::remove(file("data/b.txt"));
    // Gone from both the store and the server, so data/b.txt can be neither linked nor fetched.
    // The client's object is still in the store.
    fs::remove(object(b));
    fs::remove(release() / "store" / sha_of(b).substr(0, 2) / sha_of(b));
    EventLog ev;
    auto r = repair(ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_TRUE(fs::equivalent(file("bin/game"), object(exe)));  // restored before it stays
    EXPECT_NE(ev.all().back()["type"], "done");
    // The store lock went with the run.
    auto exclusive = try_lock_file(store_lock_path(root));
    EXPECT_TRUE(exclusive);
}

TEST_F(UpkeepTest, RepairProgressWithoutALengthIsOneEventPerChunk) {
    corrupt_in_place(file("bin/game"));
    // A chunked answer carries no Content-Length, so the total is unknown and appears as null in
    // each event.
    server->set_faults(Faults{.path_contains = sha_of(exe), .chunked = true});
    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->repaired_files, 1u);
    const auto downloads = ev.of("downloading");
    ASSERT_GE(downloads.size(), 2u);
    std::uint64_t previous = 0;
    for (const auto& d : downloads) {
        EXPECT_TRUE(d["total"].is_null());
        // Counting starts from 0, so the first event must already report bytes, and each later one
        // must add some.
        EXPECT_GT(d["downloaded"].get<std::uint64_t>(), previous);
        previous = d["downloaded"];
    }
    EXPECT_EQ(previous, exe.size());
}

TEST_F(UpkeepTest, RepairOfAnArchiveInstallOnlyReports) {
    edit_record([](InstallRecord& r) { r.files.clear(); });
    fs::remove(file("bin/game"));
    EventLog ev;
    auto report = repair(ev);
    ASSERT_TRUE(report);
    // The first issue comes from the check of the executable. The second concerns the installation
    // as a whole, so a placeholder stands where a file's path would be.
    EXPECT_EQ(json::to_json(*report).dump(),
              R"({"repaired_files":0,"remaining_issues":[{"path":"bin/game","reason":"missing"},)"
              R"({"path":"<install>","reason":"this legacy archive install has no per-file manifest; delete and reinstall to repair"}]})");
    EXPECT_EQ(ev.types(), (std::vector<std::string>{"verifying", "done"}));
    // Its object is still in the store, but without a file list the repair does not put the client
    // back.
    EXPECT_FALSE(fs::exists(file("bin/game")));
}

TEST_F(UpkeepTest, RepairRefusesARunningOrMissingVersionWithoutEvents) {
    {
        auto guard = lock_or_recover(running.mutex);
        running.games["1.0.0"] = RunningGame{"1.0.0", 4242};
    }
    // One log for both calls, so the check at the end covers the running and the missing version
    // together.
    EventLog ev;
    auto r = repair(ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::VersionRunning);
    r = repair(ev, "8.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotInstalled);
    EXPECT_TRUE(ev.all().empty());
}

// In "downloading", `total` counts bytes and `total_files` the files, while in "checking" and
// "linking" `total` is the number of files. An unknown length is written as null, not left out.
TEST(RepairEvent, JsonForms) {
    EXPECT_EQ(RepairEvent::verifying().to_json().dump(), R"({"type":"verifying"})");
    EXPECT_EQ(RepairEvent::checking(1, 3).to_json().dump(), R"({"type":"checking","file_index":1,"total":3})");
    EXPECT_EQ(RepairEvent::downloading(2, 3, 10, std::nullopt).to_json().dump(),
              R"({"type":"downloading","file_index":2,"total_files":3,"downloaded":10,"total":null})");
    EXPECT_EQ(RepairEvent::downloading(2, 3, 10, 20).to_json().dump(),
              R"({"type":"downloading","file_index":2,"total_files":3,"downloaded":10,"total":20})");
    EXPECT_EQ(RepairEvent::linking(2, 3).to_json().dump(), R"({"type":"linking","file_index":2,"total":3})");
    EXPECT_EQ(RepairEvent::done().to_json().dump(), R"({"type":"done"})");
}

}  // namespace
