#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(SemVer, ParsesAndWritesCanonicalForm) {
    for (std::string_view text : {"0.0.0", "1.2.3", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-alpha-1.0a+001.sha-5",
                                  "18446744073709551615.0.0"}) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(v->to_string(), text);
    }
    auto v = parse_semver("10.20.30-beta.2+exp.sha");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 10u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 30u);
    EXPECT_EQ(v->pre, "beta.2");
    EXPECT_EQ(v->build, "exp.sha");
}

TEST(SemVer, RefusesMalformedTextsWithMessage) {
    struct Case {
        std::string_view text, message;
    };
    const Case cases[] = {
        {"", "empty string, expected a semver version"},
        {"1", "unexpected end of input while parsing major version number"},
        {"1.2", "unexpected end of input while parsing minor version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"1.x.3", "unexpected character 'x' while parsing minor version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds the unsigned 64-bit range"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1,2,3", "unexpected character ',' after major version number"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
        {"1.2.3-\xc3\xa9", "unexpected character '\xc3\xa9' in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+a+b", "unexpected character '+' in build metadata"},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), c.message) << c.text;
    }
    // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
    EXPECT_TRUE(parse_semver("1.2.3+001"));
    EXPECT_TRUE(parse_semver("1.2.3-0a"));
}

TEST(SemVer, PrecedenceThenBuildMetadata) {
    // Strictly ascending.
    const char* ordered[] = {
        "1.0.0-alpha",      "1.0.0-alpha.1",      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11",    "1.0.0-rc.1",         "1.0.0",            "1.0.0+0",    "1.0.0+1",
        "1.0.0+01",         "1.0.0+2",            "1.0.0+10",         "1.0.0+a",    "1.0.0+a.1",
        "1.0.1",            "1.1.0",              "2.0.0",            "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_EQ(*parse_semver("1.0.0-rc.1+x"), *parse_semver("1.0.0-rc.1+x"));
    // Numeric pre-release identifiers beyond 64 bits still compare numerically.
    EXPECT_LT(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-100000000000000000000"));
    EXPECT_GT(*parse_semver("0.7.0+build.5"), *parse_semver("0.7.0"));
}

}  // namespace
}  // namespace qh
