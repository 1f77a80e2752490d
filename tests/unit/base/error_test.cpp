/*
 * Pins down how LauncherError looks from outside: its code, its display text, its JSON and its
 * debug form, along with the OS error and cause it may carry. Tables build one error per row
 * through the factory functions and compare the results as exact text, so a changed word or key
 * order shows up. Other rows follow an error as it is wrapped in a new one: `because` hands on the
 * cause, while the JSON keeps to kind and message. The last test runs a short chain of Results
 * through QH_TRY_ASSIGN and counts how far it came.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace qh {
namespace {

// `kind` is what both code() and the JSON must give; `message` is the whole display text, prefix
// included.
struct ErrorCase {
    LauncherError error;
    const char* kind;
    const char* message;
};

TEST(LauncherErrorTest, KindAndMessagePerVariant) {
    // Some variants put a prefix before their text, as in "I/O error: disk full", while
    // port_unavailable, server_not_found, invalid_profile and other show it bare; for other("")
    // that is an empty message, still written to the JSON.
    const ErrorCase cases[] = {
        {LauncherError::io_message("disk full"), "io", "I/O error: disk full"},
        {LauncherError::http("timed out"), "http", "HTTP error: timed out"},
        {LauncherError::json("bad"), "json", "JSON error: bad"},
        {LauncherError::zip("crc"), "zip", "Zip error: crc"},
        {LauncherError::url("relative URL without a base"), "url", "URL parse error: relative URL without a base"},
        {LauncherError::semver("x"), "semver", "Semver error: x"},
        {LauncherError::version_not_found("9.9.9"), "version_not_found", "Version not found in manifest: 9.9.9"},
        {LauncherError::platform_not_available("1.2.0", "windows-x86_64"), "platform_not_available",
         "Platform 'windows-x86_64' not available for version '1.2.0'"},
        {LauncherError::integrity_failed("aa", "bb"), "integrity_failed", "Integrity check failed: expected aa, got bb"},
        {LauncherError::invalid_manifest("m"), "invalid_manifest", "Manifest validation failed: m"},
        {LauncherError::version_running("1.0.0"), "version_running",
         "Version '1.0.0' is currently running \u2014 close the game before deleting"},
        {LauncherError::already_installing("1.0.0"), "already_installing", "Version '1.0.0' is already installing"},
        {LauncherError::not_installed("1.2.0"), "not_installed", "Version '1.2.0' is not installed"},
        {LauncherError::no_manifest_url(), "no_manifest_url", "Manifest URL not configured \u2014 set it in Settings"},
        {LauncherError::cancelled(), "cancelled", "Install was cancelled"},
        {LauncherError::offline_no_cache("down"), "offline_no_cache", "Offline and no cached manifest available: down"},
        {LauncherError::missing_client_exe("bin/game"), "missing_client_exe",
         "Client executable 'bin/game' missing after extract"},
        {LauncherError::install_corrupt("x"), "install_corrupt", "Installed version is incomplete or corrupt: x"},
        {LauncherError::already_locked(), "already_locked", "Launcher locked by another instance"},
        {LauncherError::port_unavailable("port 42069 is in use by another program"), "port_unavailable",
         "port 42069 is in use by another program"},
        {LauncherError::server_not_found("server x not found"), "server_not_found", "server x not found"},
        {LauncherError::invalid_profile("profile name is required"), "invalid_profile", "profile name is required"},
        {LauncherError::other(""), "other", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(c.error.code(), c.kind);
        EXPECT_EQ(c.error.display(), c.message);
        const auto j = serialize_launcher_error(c.error);
        // Compared as dumped text, so kind must come before message.
        EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"kind", c.kind}, {"message", c.message}}).dump());
    }
}

TEST(LauncherErrorTest, IoKeepsOsMessageAndSource) {
    const auto e = LauncherError::io_errno(ENOENT);
    EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
    ASSERT_TRUE(e.source().has_value());
    EXPECT_EQ(*e.source(), "No such file or directory (os error 2)");
    ASSERT_TRUE(e.os_error().has_value());
    EXPECT_EQ(e.os_error()->value(), ENOENT);
    EXPECT_FALSE(LauncherError::version_running("1").source().has_value());
}

// What the back end acts on travels with the error through the errors made from it, and never
// reaches the page: the answer keeps exactly its kind and message.
TEST(LauncherErrorTest, CauseFollowsTheOsErrorAndStaysOffTheWire) {
    // `os` is the errno the error must still carry. It is checked apart from `cause`, since either
    // may be there without the other.
    struct Case {
        LauncherError error;
        ErrorCause cause;
        int os;  // 0: none
        const char* kind;
        const char* message;
    };
    // ENOSPC is handed over beside the text that already spells it out; the rows below expect it
    // to yield both the cause and the errno.
    const LauncherError full = LauncherError::io_message("write 'f': No space left on device (os error 28)", ENOSPC);
    // ENOSPC maps to a cause, while EACCES and EIO keep their errno with cause None. The 7z row
    // wraps `full` in a new error: text() leaves out the "I/O error: " prefix, because() carries
    // the cause over, and the errno is not passed on, so `os` is 0.
    const Case cases[] = {
        {LauncherError::io_errno(ENOSPC), ErrorCause::NoDiskSpace, ENOSPC, "io", "I/O error: No space left on device (os error 28)"},
        {LauncherError::io_errno(EACCES), ErrorCause::None, EACCES, "io", "I/O error: Permission denied (os error 13)"},
        {full, ErrorCause::NoDiskSpace, ENOSPC, "io", "I/O error: write 'f': No space left on device (os error 28)"},
        {LauncherError::io_message("read 'f': gone", EIO), ErrorCause::None, EIO, "io", "I/O error: read 'f': gone"},
        {LauncherError::io_message("no room").because(ErrorCause::NoDiskSpace), ErrorCause::NoDiskSpace, 0, "io",
         "I/O error: no room"},
        {LauncherError::other("7z extract: " + full.text()).because(full.cause()), ErrorCause::NoDiskSpace, 0, "other",
         "7z extract: write 'f': No space left on device (os error 28)"},
        {LauncherError::zip("damaged zip archive: x").because(ErrorCause::DamagedArchive), ErrorCause::DamagedArchive, 0, "zip",
         "Zip error: damaged zip archive: x"},
        {LauncherError::other("unknown archive format").because(ErrorCause::UnsupportedArchive), ErrorCause::UnsupportedArchive,
         0, "other", "unknown archive format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.cause(), c.cause);
        // A missing OS error counts as 0, which no row uses as a real errno.
        EXPECT_EQ(c.error.os_error() ? c.error.os_error()->value() : 0, c.os);
        EXPECT_EQ(c.error.display(), c.message);
        EXPECT_EQ(c.error.to_json().dump(), nlohmann::ordered_json({{"kind", c.kind}, {"message", c.message}}).dump());
    }
}

// The debug form names the variant, then its payload: one string quoted and escaped in
// parentheses, two as named fields in braces, nothing when there is none. debug(true) spreads the
// fields over lines, each with a trailing comma.
TEST(LauncherErrorTest, DiagnosticForms) {
    EXPECT_EQ(LauncherError::not_installed("a\"b").debug(), "NotInstalled(\"a\\\"b\")");
    EXPECT_EQ(LauncherError::cancelled().debug(), "Cancelled");
    EXPECT_EQ(LauncherError::platform_not_available("1.2.0", "windows-x86_64").debug(),
              "PlatformNotAvailable { version: \"1.2.0\", platform: \"windows-x86_64\" }");
    EXPECT_EQ(LauncherError::integrity_failed("e", "a").debug(true),
              "IntegrityFailed {\n    expected: \"e\",\n    actual: \"a\",\n}");
}

// QH_TRY_ASSIGN hands on the value, or returns the first error and runs nothing after it.
Result<int> halve(int x) {
    if (x % 2) return fail(LauncherError::other("odd " + std::to_string(x)));
    return x / 2;
}
// `steps` counts the assignments that went through, so the caller can see where it stopped.
Result<int> quarter(int x, int& steps) {
    // The macro can declare its target, as here, or assign to a variable that exists, as in the
    // second use.
    QH_TRY_ASSIGN(const int half, halve(x));
    ++steps;
    int result = 0;
    QH_TRY_ASSIGN(result, halve(half));
    ++steps;
    return result;
}

TEST(LauncherErrorTest, TryAssignPassesTheValueOnOrReturnsTheError) {
    struct Case {
        int in;
        int steps;
        const char* error;  // null: the answer is in / 4
    };
    // 8 halves to 4 and then 2, two steps. 6 halves to 3, which fails after one step. 5 fails at
    // once, with no step taken.
    for (const Case& c : {Case{8, 2, nullptr}, Case{6, 1, "odd 3"}, Case{5, 0, "odd 5"}}) {
        SCOPED_TRACE(c.in);
        int steps = 0;
        const auto r = quarter(c.in, steps);
        EXPECT_EQ(steps, c.steps);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.in / 4);
        }
    }
}

}  // namespace
}  // namespace qh
