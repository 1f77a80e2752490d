/*
 * Checks how a Windows program is recognised by its bytes, how a Wine runner is found through an
 * environment variable and PATH, and how a spawn error reads. The header test writes small
 * hand-made images and asks is_windows_program about each. The lookup tests share a fixture that
 * creates runner files in a temporary folder; they change the environment or the working folder of
 * the whole test process, so each case must set what it depends on.
 */
#include "platform/windows_program.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_dir.hpp"
#include "support/wine.hpp"

namespace qh::platform {
namespace {

namespace fs = std::filesystem;
using qh::testing::read_file;
using qh::testing::write_file;

// A DOS header whose PE offset (at 0x3c) is `offset`, followed by `tail`.
std::string dos_header(std::uint32_t offset, const std::string& tail) {
    // The four-byte field at 0x3c ends at byte 64, so `tail` starts at file offset 64.
    std::string h(64, '\0');
    h[0] = 'M';
    h[1] = 'Z';
    // Least significant byte first: 200 is stored as C8 00 00 00, and 4096 as 00 10 00 00.
    for (int i = 0; i < 4; ++i) h[0x3c + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
    return h + tail;
}

TEST(WindowsProgram, IsKnownByItsHeaderNotItsName) {
    qh::testing::TempDir tmp;
    // The length is passed because construction from the literal alone would stop at the first NUL
    // and keep only "PE".
    const std::string pe_sig("PE\0\0", 4);
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: a folder
        bool windows;
    };
    // The signature must stand where the header points. In pe-far.dat it follows 64 + 136 = 200
    // bytes, the offset given; pe-past-end.exe points to 4096 in a file of 68 bytes, which must
    // give false.
    const Case cases[] = {
        {"pe.bin", dos_header(64, pe_sig + std::string(20, '\0')), true},
        {"pe-far.dat", dos_header(200, std::string(136, 'x') + pe_sig), true},
        {"mz-only.exe", std::string("MZ"), false},
        {"no-pe.exe", dos_header(64, std::string("NE\0\0", 4)), false},
        {"pe-past-end.exe", dos_header(4096, pe_sig), false},
        {"script.exe", std::string("#!/bin/sh\necho hi\n"), false},
        {"elf.exe", read_file("/proc/self/exe").substr(0, 4096), false},
        {"empty.exe", std::string(), false},
        {"folder.exe", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp / c.name;
        if (c.content) write_file(p, *c.content);
        else fs::create_directories(p);
        EXPECT_EQ(is_windows_program(p), c.windows);
    }
    // A file that cannot be opened gives a plain false.
    EXPECT_FALSE(is_windows_program(tmp / "missing.exe"));
    const fs::path built = qh::testing::fixture_windows_program();
    ASSERT_FALSE(built.empty()) << qh::testing::kMingwMissing;
    EXPECT_TRUE(is_windows_program(built)) << "a program mingw-w64 built";
}

class WineRunnerLookup : public ::testing::Test {
protected:
    qh::testing::TempDir tmp;
    qh::testing::WineRunnerScope wine;

    // Creates a file at `rel` under tmp and returns its full path. The mode is set explicitly
    // because the execute bit decides whether the lookup may take the file.
    fs::path program(const std::string& rel, bool executable = true) {
        const fs::path p = tmp / rel;
        fs::create_directories(p.parent_path());
        write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }
};

TEST_F(WineRunnerLookup, TheVariableComesFirstThenWineThenWine64OnPath) {
    const fs::path a = program("a/wine64");
    const fs::path b = program("b/wine");
    program("c/wine", false);
    const fs::path own = program("own/my-wine");
    // The order of folders shows that names outrank positions: c/wine is skipped for want of x,
    // a/wine64 comes next on PATH, yet b/wine is the answer because wine is searched for along the
    // whole PATH before wine64.
    const std::string path = (tmp / "c").string() + ":" + (tmp / "a").string() + ":" + (tmp / "b").string();
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> variable;
        std::optional<fs::path> runner;  // none: no runner
        // Compared only when runner is none.
        WineErrc error = WineErrc::NoRunner;
    };
    // A variable that is set but unusable ends the search: my-wine is not on `path`, and the
    // result is VariableUnusable although b/wine is there to be found.
    const Case cases[] = {
        {"wine before wine64, a file without x skipped", path, std::nullopt, b},
        {"wine64 alone", (tmp / "a").string(), std::nullopt, a},
        {"nothing on PATH", (tmp / "own").string(), std::nullopt, std::nullopt},
        {"an empty variable is unset", path, std::string(), b},
        {"the variable's path", path, own.string(), own},
        {"the variable's name on PATH", (tmp / "own").string(), std::string("my-wine"), own},
        {"the variable's name not on PATH", path, std::string("my-wine"), std::nullopt, WineErrc::VariableUnusable},
        {"the variable's relative path", path, std::string("own/my-wine"), std::nullopt, WineErrc::VariableUnusable},
        {"the variable's folder", path, (tmp / "own").string(), std::nullopt, WineErrc::VariableUnusable},
        {"the variable's file without x", path, (tmp / "c/wine").string(), std::nullopt, WineErrc::VariableUnusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PATH", c.path.c_str(), 1);
        // The environment outlives a case, so the variable is either set or cleared every time.
        if (c.variable) ::setenv(kWineRunnerVariable, c.variable->c_str(), 1);
        else ::unsetenv(kWineRunnerVariable);
        const auto found = find_wine_runner();
        if (c.runner) {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, *c.runner);
        } else {
            ASSERT_FALSE(found) << *found;
            // Equality of error codes covers the category as well as the number.
            EXPECT_EQ(found.error(), std::error_code(static_cast<int>(c.error), wine_category()));
        }
    }
}

// An empty PATH entry means the working folder; a wine there is nobody's choice.
TEST_F(WineRunnerLookup, TheWorkingFolderIsNotSearched) {
    program("wine");
    // The working folder belongs to the process. It goes back before tmp is destroyed, so later
    // tests do not start in a deleted folder.
    const fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    ::setenv("PATH", ":.:", 1);
    const auto found = find_wine_runner();
    fs::current_path(old);
    EXPECT_FALSE(found);
}

// A system error keeps the form "<text> (os error <n>)"; only the runner's sentence stands alone.
TEST(SpawnErrorText, NamesASystemErrorByItsNumber) {
    EXPECT_EQ(spawn_error_text(std::error_code(ENOEXEC, std::system_category())), "Exec format error (os error 8)");
}

}  // namespace
}  // namespace qh::platform
