// The installed layout (cmake --install into a temporary prefix) and the launcher's upkeep
// driven in it without a window: quillhaven-invoke, copied beside the installed launcher,
// runs uninstall_launcher and ends when the launcher's exit request comes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_dir.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

const fs::path kBin = QH_BIN_DIR;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Every regular file under `dir`, relative to it, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class InstalledLayout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(testing::run("cmake --install " + q(kBin.parent_path()) + " --prefix " + q(prefix()) + " > " +
                               q(dir / "install.log") + " 2>&1"),
                  0)
            << testing::read_file(dir / "install.log");
        fs::create_directories(dir / "xdg");
    }
    fs::path prefix() const { return dir / "prefix"; }
    fs::path app_dir() const { return prefix() / "lib/quillhaven-launcher"; }
    fs::path root() const { return dir / "xdg/com.quillhaven.launcher"; }

    struct Run {
        int status;
        std::string out;
        std::chrono::milliseconds took;
    };
    // quillhaven-invoke copied into `folder`, so that it runs as a launcher installed there.
    Run invoke_from(const fs::path& folder, const std::string& args) {
        fs::copy_file(kBin / "quillhaven-invoke", folder / "quillhaven-invoke", fs::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        const int rc = testing::run("env XDG_DATA_HOME=" + q(dir / "xdg") + " TMPDIR=" + q(dir.path()) + " NO_COLOR=1 " +
                                    q(folder / "quillhaven-invoke") + " " + args + " > " + q(dir / "invoke.out") +
                                    " 2> " + q(dir / "invoke.err"));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testing::read_file(dir / "invoke.out"), took};
    }

    TempDir dir;
};

TEST_F(InstalledLayout, PutsTheLauncherAndItsUninstallerSideBySideWithADesktopEntry) {
    EXPECT_EQ(files_under(prefix()),
              (std::vector<std::string>{"lib/quillhaven-launcher/quillhaven-launcher", "lib/quillhaven-launcher/uninstall",
                                        "share/applications/com.quillhaven.launcher.desktop",
                                        "share/icons/hicolor/256x256/apps/com.quillhaven.launcher.png"}));
    const std::string entry = testing::read_file(prefix() / "share/applications/com.quillhaven.launcher.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + (app_dir() / "quillhaven-launcher").string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.quillhaven.launcher\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    // Without its silent switch the uninstaller only says how to use it.
    EXPECT_NE(testing::run(q(app_dir() / "uninstall") + " > /dev/null 2>&1"), 0);
    EXPECT_TRUE(fs::exists(app_dir() / "quillhaven-launcher"));
}

TEST_F(InstalledLayout, UninstallKeepingDataRemovesWhatTheInstallPutThereAndNothingElse) {
    testing::write_file(prefix() / "share/applications/other.desktop", "someone else's");
    auto r = invoke_from(app_dir(), "uninstall_launcher '{\"removeData\":false}'");
    EXPECT_EQ(r.status, 0) << testing::read_file(dir / "invoke.err");
    EXPECT_EQ(r.out, "{\"command\":\"uninstall_launcher\",\"resolve\":null}\n");
    EXPECT_GE(r.took, 400ms);  // the run ends with the exit request, not before
    ASSERT_TRUE(wait_until([&] { return !fs::exists(app_dir() / "uninstall"); }));
    // Left: what the install did not put there, and the data.
    EXPECT_EQ(files_under(prefix()), (std::vector<std::string>{"lib/quillhaven-launcher/quillhaven-invoke",
                                                              "share/applications/other.desktop"}));
    EXPECT_TRUE(fs::exists(root() / "runtime/locks/launcher.lock"));
    EXPECT_TRUE(fs::exists(root() / "logs"));
}

TEST_F(InstalledLayout, UninstallRemovingDataDeletesTheDataRootFirst) {
    testing::write_file(root() / "versions/1.0.0/game.bin", "game");
    auto r = invoke_from(app_dir(), "uninstall_launcher '{\"removeData\":true}'");
    EXPECT_EQ(r.status, 0) << testing::read_file(dir / "invoke.err");
    EXPECT_FALSE(fs::exists(root()));
    ASSERT_TRUE(wait_until([&] { return !fs::exists(app_dir() / "quillhaven-launcher"); }));
    EXPECT_TRUE(fs::exists(dir / "xdg"));
}

TEST_F(InstalledLayout, TheUninstallerOutlivesTheLauncher) {
    // A slow stand-in, to see it finish after the launcher has gone.
    const fs::path folder = dir / "slow";
    const fs::path marker = dir / "slow-uninstaller-done";
    testing::write_file(folder / "uninstall", "#!/bin/sh\nsleep 3\necho \"$*\" > " + q(marker) + "\n");
    fs::permissions(folder / "uninstall", fs::perms::owner_all);
    // A wait longer than the test may run: only the exit request ends the run.
    auto r = invoke_from(folder, "uninstall_launcher '{\"removeData\":false}' wait '{\"ms\":3600000}'");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
    EXPECT_EQ(testing::read_file(marker), "/S\n");
}

}  // namespace
}  // namespace qh
