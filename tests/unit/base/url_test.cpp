#include "base/url.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(Url, ResolvesReferencesAgainstBase) {
    struct Case {
        std::string_view base, ref, out;
    };
    const Case cases[] = {
        {"https://r.example/tooling/releases/", "manifest.json", "https://r.example/tooling/releases/manifest.json"},
        {"https://r.example/tooling/releases/", "builds/1.0.0/game.zip",
         "https://r.example/tooling/releases/builds/1.0.0/game.zip"},
        {"https://r.example/tooling/releases/", "builds\\1.0.0\\game.zip",
         "https://r.example/tooling/releases/builds/1.0.0/game.zip"},
        // Without the trailing slash the last segment is replaced.
        {"https://r.example/tooling/releases", "game.zip", "https://r.example/tooling/game.zip"},
        {"https://r.example/a/b/", "../c/game.zip", "https://r.example/a/c/game.zip"},
        {"https://r.example/a/", "/root.zip", "https://r.example/root.zip"},
        {"https://r.example/a/", "https://cdn.example/x.zip", "https://cdn.example/x.zip"},
        {"https://r.example/a/", "http://cdn.example/x.zip", "http://cdn.example/x.zip"},
        {"https://127.0.0.1:8443/", "v/game 1.zip", "https://127.0.0.1:8443/v/game%201.zip"},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base << ": " << base.error().display();
        auto out = base->join(c.ref);
        ASSERT_TRUE(out) << c.ref << ": " << out.error().display();
        EXPECT_EQ(out->str(), c.out) << c.base << " + " << c.ref;
    }
}

TEST(Url, AQueryOfTheBaseGoesOnlyWhereItIsKept) {
    struct Case {
        std::string_view base, ref, joined, keeping;
    };
    const Case cases[] = {
        {"https://u:p@r.example/rel/?access_token=T&signature=S&page=2", "manifest.json",
         "https://u:p@r.example/rel/manifest.json", "https://u:p@r.example/rel/manifest.json?access_token=T&signature=S&page=2"},
        // A reference with its own query keeps that one.
        {"https://r.example/rel/?token=T", "manifest.json?v=2", "https://r.example/rel/manifest.json?v=2",
         "https://r.example/rel/manifest.json?v=2"},
        {"https://r.example/rel/", "manifest.json", "https://r.example/rel/manifest.json",
         "https://r.example/rel/manifest.json"},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        EXPECT_EQ(base->join(c.ref)->str(), c.joined) << c.base << " + " << c.ref;
        EXPECT_EQ(base->join_keeping_query(c.ref)->str(), c.keeping) << c.base << " + " << c.ref;
    }
    EXPECT_EQ(Url::parse("https://r.example/?a=1&b=2")->query(), "a=1&b=2");
    EXPECT_EQ(Url::parse("https://r.example/")->query(), "");
}

TEST(Url, SchemeOfResolvedUrl) {
    auto base = Url::parse("http://r.example/rel/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->join("a.zip")->scheme(), "http");
    EXPECT_EQ(base->join("HTTPS://x.example/a.zip")->scheme(), "https");
    // A scheme libcurl does not speak is still a scheme to report.
    EXPECT_EQ(base->join("gopherx://x.example/a.zip")->scheme(), "gopherx");
}

TEST(Url, RefusesNonAbsoluteOrBrokenUrls) {
    for (std::string_view text : {"", "releases/", "/tooling/releases/", "https://", "https://exa mple.com/"}) {
        auto u = Url::parse(text);
        ASSERT_FALSE(u) << text;
        EXPECT_EQ(u.error().kind(), ErrorKind::Url) << text;
    }
    auto base = Url::parse("https://r.example/");
    ASSERT_TRUE(base);
    auto bad = base->join("https://exa mple.com/x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Url);
}

// Credentials never leave in a log line, an error text, a record or a bundle.
TEST(Url, RedactionHidesUserInfoAndSecretQueryValues) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"https://tester:S3cretPass@host/?access_token=abc123", "https://***@host/?access_token=***"},
        {"https://tester@host:8443/rel/", "https://***@host:8443/rel/"},
        {"https://host/rel/?channel=qa&api_key=k&Password=p&x=1#frag", "https://host/rel/?channel=qa&api_key=***&Password=***&x=1#frag"},
        {"https://host/p?sig=s&X-Amz-Signature=z&session_id=9&auth=a", "https://host/p?sig=***&X-Amz-Signature=***&session_id=***&auth=***"},
        {"https://host/a@b/?q=1", "https://host/a@b/?q=1"},  // an @ in the path is no user info
        {"https://host/?token", "https://host/?token"},
        {"https://host/", "https://host/"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;

    const struct {
        std::string_view in, out;
    } texts[] = {
        {"request to https://u:pw@h/x?token=t failed: 404", "request to https://***@h/x?token=*** failed: 404"},
        {R"({"manifest_base_url": "https://u:pw@h/"})", R"({"manifest_base_url": "https://***@h/"})"},
        {"url=https://u:pw@h/ and http://v:pw2@k/?password=p", "url=https://***@h/ and http://***@k/?password=***"},
        {"no address here: a://", "no address here: a://"},
        {"", ""},
    };
    for (const auto& c : texts) EXPECT_EQ(redact_urls_in(c.in), c.out) << c.in;

    // Error texts are redacted where they are made.
    EXPECT_EQ(LauncherError::http("request to https://u:pw@h/ failed").display().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace qh
