#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "maintenance/uninstall.hpp"
#include "unit/command/fake_app.hpp"
#include "log/log_capture.hpp"
#include "support/bind_mount.hpp"
#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

// A launcher folder (the executable need not be real) and a data root whose lock is held.
class Uninstall : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(exe(), "launcher");
        testing::write_file(root() / "versions/1.0.0/game.bin", "game");
        fs::create_directories(locks_dir(root()));
        auto lock = try_lock_file(locks_dir(root()) / "launcher.lock");
        ASSERT_TRUE(lock);
        slot.file = std::move(*lock);
    }
    fs::path exe() const { return dir / "app/quillhaven-launcher"; }
    fs::path root() const { return dir / "data/com.quillhaven.launcher"; }
    fs::path marker() const { return dir / "uninstaller-ran"; }

    // A stand-in uninstaller that notes its arguments once it has run.
    void put_uninstaller(const std::string& before = "") {
        const fs::path u = exe().parent_path() / "uninstall";
        testing::write_file(u, "#!/bin/sh\n" + before + "printf '%s\\n' \"$*\" > '" + marker().string() +
                                   ".tmp'\nmv '" + marker().string() + ".tmp' '" + marker().string() + "'\n");
        fs::permissions(u, fs::perms::owner_all);
    }
    Result<nlohmann::ordered_json> run(bool remove_data) {
        return uninstall_launcher_from(app, AppPaths{root()}, slot, remove_data, exe());
    }
    bool lock_held_elsewhere() {
        auto other = try_lock_file(locks_dir(root()) / "launcher.lock");
        return !other && other.error().kind() == ErrorKind::AlreadyLocked;
    }

    TempDir dir;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    LauncherLockSlot slot;
};

TEST_F(Uninstall, WithoutAnUninstallerNothingChanges) {
    auto r = run(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display(), "NSIS uninstaller not found at " + (exe().parent_path() / "uninstall").string() +
                                       " — was this build installed via the .exe installer?");
    EXPECT_TRUE(fs::exists(root() / "versions/1.0.0/game.bin"));
    EXPECT_TRUE(slot.file);
    EXPECT_TRUE(lock_held_elsewhere());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(app->exit_code.load(), -1);
}

TEST_F(Uninstall, KeepingDataStartsTheUninstallerSilentlyAndExitsAbout400msLater) {
    put_uninstaller();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(false));
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker()); }));
    EXPECT_EQ(testing::read_file(marker()), "/S\n");
    EXPECT_TRUE(fs::exists(root() / "versions/1.0.0/game.bin"));
    EXPECT_TRUE(lock_held_elsewhere());
    ASSERT_TRUE(wait_until([&] { return app->exit_code.load() != -1; }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(app->exit_code.load(), 0);
    EXPECT_GE(waited, 390ms);
}

TEST_F(Uninstall, RemovingDataReleasesTheLockThenDeletesTheRoot) {
    put_uninstaller();
    log::LogCapture capture("info");
    auto answer = run(true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, nullptr);
    EXPECT_FALSE(slot.file);
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker()); }));
    EXPECT_EQ(capture.count("removing launcher data root path=" + root().string()), 1u);
    EXPECT_EQ(capture.count("uninstaller spawned; launcher will exit"), 1u);
    EXPECT_EQ(capture.count("partial data delete"), 0u);
}

TEST_F(Uninstall, TheDeleteNeverFollowsALinkOutOfTheRoot) {
    put_uninstaller();
    testing::write_file(dir / "outside/keep.txt", "keep");
    fs::create_directory_symlink(dir / "outside", root() / "versions/linked");
    fs::create_symlink(dir / "outside/keep.txt", root() / "logs-link");
    ASSERT_TRUE(run(true));
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(testing::read_file(dir / "outside/keep.txt"), "keep");
}

TEST_F(Uninstall, TheDeleteNeverEntersAMountAndNamesIt) {
    put_uninstaller();
    testing::write_file(dir / "outside/keep.txt", "keep");
    {
        testing::BindMount mount(dir / "outside", root() / "versions/bound");
        ASSERT_TRUE(mount.mounted());
        log::LogCapture capture("warn");
        auto answer = run(true);
        ASSERT_TRUE(answer);
        const std::string left = "left " + (root() / "versions/bound").string() + " in place: it is on another file system";
        EXPECT_EQ(capture.count("partial data delete: " + left), 1u);
        EXPECT_EQ(*answer, (nlohmann::ordered_json{{"data_left", left}}));
        EXPECT_FALSE(fs::exists(root() / "versions/1.0.0"));
    }
    EXPECT_EQ(testing::read_file(dir / "outside/keep.txt"), "keep");
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker()); }));
}

TEST_F(Uninstall, ALinkedDataRootLosesTheLaunchersDataThroughTheLinkAndNothingElse) {
    put_uninstaller();
    // The data moved to another disk, the root left as a link to it. The held launcher lock
    // stays where it is, inside runtime/.
    const fs::path disk = dir / "disk/quill";
    fs::create_directories(disk.parent_path());
    fs::rename(root(), disk);
    fs::create_directory_symlink(disk, root());
    for (const char* own : {"config/settings.json", "cache/manifest.json", "downloads/a.zip.part", "staging/x/y",
                            "store/ab/abcd", "logs/quillhaven.log", "runtime/running/1.0.0.pid", "webview/cache/c"})
        testing::write_file(disk / own, "ours");
    testing::write_file(disk / "photos/cat.jpg", "not ours");
    testing::write_file(disk / "notes.txt", "not ours");

    log::LogCapture capture("info");
    auto answer = run(true);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
    EXPECT_EQ(testing::entries(disk), (std::vector<std::string>{"notes.txt", "photos"}));
    EXPECT_EQ(testing::read_file(disk / "photos/cat.jpg"), "not ours");
    const std::string kept = "kept " + disk.string() + ", the folder the data root linked to, with what is not "
                             "the launcher's: notes.txt, photos";
    EXPECT_EQ(*answer, (nlohmann::ordered_json{{"data_left", kept}}));
    EXPECT_EQ(capture.count("data root " + root().string() + " was a link: " + kept), 1u);
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker()); }));
}

TEST_F(Uninstall, ARootThatIsNotOursIsNeverDeleted) {
    put_uninstaller();
    const fs::path other = dir / "data/other-folder";
    testing::write_file(other / "keep.txt", "keep");
    auto r = uninstall_launcher_from(app, AppPaths{other}, slot, true, exe());
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(other / "keep.txt"));
    EXPECT_TRUE(slot.file);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST(UninstallDataRoot, OnlyTheLaunchersOwnFolderCounts) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    const struct {
        std::string root;
        bool own;
    } cases[] = {
        {"/home/a/.local/share/com.quillhaven.launcher", true},
        {"/home/a/.local/share/com.quillhaven.launcher/", true},
        {"/", false},
        {"", false},
        {"com.quillhaven.launcher", false},
        {"/home/a/.local/share", false},
        {"/home/a/com.quillhaven.launcher.old", false},
        {home, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_data_root(c.root), c.own) << c.root;
}

TEST_F(Uninstall, NoExecutablePathIsReported) {
    auto r = uninstall_launcher_from(app, AppPaths{root()}, slot, false,
                                     std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "current_exe: No such file or directory");
    auto bare = uninstall_launcher_from(app, AppPaths{root()}, slot, false, fs::path("quillhaven-launcher"));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(), "running launcher exe has no parent directory");
}

TEST_F(Uninstall, AnUninstallerThatCannotStartIsReportedAfterTheDelete) {
    testing::write_file(exe().parent_path() / "uninstall", "not a program");
    fs::permissions(exe().parent_path() / "uninstall", fs::perms::owner_read);
    auto r = run(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("spawn uninstaller: ")) << r.error().display();
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(slot.file);
}

TEST_F(Uninstall, TheCommandReadsRemoveData) {
    app->state().manage(std::make_shared<AppPaths>(AppPaths{root()}));
    app->state().manage(std::make_shared<LauncherLockSlot>());
    auto answer = testing::invoke(app, "uninstall_launcher", {{"removeData", false}});
    // The test binary has no uninstaller beside it.
    ASSERT_FALSE(answer.resolved);
    EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with("NSIS uninstaller not found at "));
    auto missing = testing::invoke(app, "uninstall_launcher");
    EXPECT_EQ(missing.value, "invalid args `removeData` for command `uninstall_launcher`: command uninstall_launcher "
                             "missing required key removeData");
}

}  // namespace
}  // namespace qh
