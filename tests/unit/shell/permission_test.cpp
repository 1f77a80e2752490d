/*
 * Builds the application context from the embedded assets and checks what it allows: which
 * commands may be called from which window and origin, and which URLs may be opened. The glob
 * matcher and the window settings are checked alongside. Refusals are compared as full text, so
 * rewording a message in the permission table means changing the cases here.
 */
#include <gtest/gtest.h>

#include "app/context.hpp"

namespace qh {
namespace {

TEST(PermissionTable, ChecksCommandWindowAndOrigin) {
    const AppContext ctx = generate_context(embedded_assets());
    const auto& t = ctx.permissions;
    struct Case {
        const char* command;
        const char* window;
        bool local;
        const char* refusal;  // nullptr: allowed
    };
    // Each refused row breaks one condition, either the command, the window or the origin, so the
    // expected message names that condition. No row breaks two, so the order of the checks is not
    // fixed here.
    const Case cases[] = {
        {"plugin:app|version", "main", true, nullptr},
        {"plugin:opener|open_url", "main", true, nullptr},
        {"plugin:opener|reveal_item_in_dir", "main", true, nullptr},
        {"plugin:window|title", "main", true, nullptr},
        {"plugin:event|listen", "main", true, nullptr},
        {"plugin:window|close", "main", true, "plugin:window|close not allowed by the permission table"},
        {"plugin:window|set_title", "main", true, "plugin:window|set_title not allowed by the permission table"},
        {"plugin:opener|open_path", "main", true, "plugin:opener|open_path not allowed by the permission table"},
        {"plugin:fs|read_file", "main", true, "plugin:fs|read_file not allowed by the permission table"},
        {"plugin:app|version", "other", true, "plugin:app|version not allowed on window \"other\""},
        {"plugin:app|version", "", true, "plugin:app|version not allowed on window \"\""},
        {"plugin:app|version", "main", false, "plugin:app|version not allowed from a remote origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The result holds the refusal text, and an empty result means the call is allowed.
        auto refusal = t.check(c.command, CallSource{c.window, c.local});
        if (c.refusal) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(*refusal, c.refusal);
        } else {
            // The dereference is evaluated just when the expectation fails, which is when a value
            // exists.
            EXPECT_FALSE(refusal.has_value()) << *refusal;
        }
    }
    // The resolved set: the default sets of the ten groups, nothing that changes the window.
    EXPECT_EQ(t.allowed.size(), 94u);
    // The count above notices a command added or dropped; this loop names the offender when a
    // window-changing command slips in.
    for (const auto& cmd : t.allowed) {
        EXPECT_FALSE(cmd.starts_with("plugin:window|set_")) << cmd;
        EXPECT_NE(cmd, "plugin:window|close");
    }
}

TEST(PermissionTable, OpenUrlScope) {
    const AppContext ctx = generate_context(embedded_assets());
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/page?q=1", true},
        {"http://example.com", true},
        {"mailto:qa@example.com", true},
        {"tel:+123456", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"/home/user", false},
        {"", false},
        {"https:", false},
        {"xhttps://example.com", false},
        {"https://example.com/\nnext", false},
        {"HTTPS://EXAMPLE.COM", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ctx.permissions.opener_url_allowed(c.url), c.allowed) << c.url;
}

// The pattern has to cover the whole text, and a star may match nothing. For "*b*b" on "abab",
// each star takes one "a" and each "b" matches itself. "a*c" fails on "abcd" because the "d" is
// left over.
TEST(GlobMatch, StarMatchesAnyRun) {
    EXPECT_TRUE(glob_match("a*c", "abbbc"));
    EXPECT_TRUE(glob_match("a*c", "ac"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("a*c", "abcd"));
    EXPECT_TRUE(glob_match("*b*b", "abab"));
    EXPECT_FALSE(glob_match("abc", "ab"));
}

TEST(AppContext, WindowAndIdentity) {
    const AppContext ctx = generate_context(embedded_assets());
    EXPECT_EQ(ctx.identifier, "com.quillhaven.launcher");
    EXPECT_EQ(ctx.package.version, kLauncherVersion);
    EXPECT_EQ(ctx.version, kLauncherVersion);
    ASSERT_EQ(ctx.windows.size(), 1u);
    // The lookup gives a pointer into the context, or null for an unknown label, so it is asserted
    // before the fields are read.
    const auto* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Quillhaven Launcher");
    EXPECT_EQ(w->width, 960);
    EXPECT_EQ(w->height, 640);
    EXPECT_EQ(w->min_width, 720);
    EXPECT_EQ(w->min_height, 480);
    EXPECT_EQ(ctx.window("other"), nullptr);
}

}  // namespace
}  // namespace qh
