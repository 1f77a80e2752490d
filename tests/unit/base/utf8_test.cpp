#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

// The one check every reader of outside text uses (settings, the manifest cache, discovery
// files, the log filter, install records): the edges of each sequence length.
TEST(Utf8, ValidUtf8RefusesEveryFormThatIsNoScalarValue) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "bin/game.exe", true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"overlong two", "\xC0\xAF", false},
        {"overlong two, C1", "\xC1\xBF", false},
        {"overlong three", "\xE0\x80\xAF", false},
        {"overlong four", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5", "\xF5\x80\x80\x80", false},
        {"F7", "\xF7\xBF\xBF\xBF", false},
        {"a lone continuation", "a\x80", false},
        {"cut short", "\xE2\x82", false},
        {"a sequence broken by ASCII", "\xE2\x41\xAC", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.what;
}

}  // namespace
}  // namespace qh
