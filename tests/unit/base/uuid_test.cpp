#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/random.hpp"

namespace qh {
namespace {

TEST(UuidV4, FormatsBytesWithVersionAndVariantBits) {
    struct Case {
        UuidBytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, "00000000-0000-4000-8000-000000000000"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         "00112233-4455-4677-8899-aabbccddeeff"},
        // A version nibble and variant bits of another kind are replaced, not kept.
        {{0, 0, 0, 0, 0, 0, 0x1a, 0, 0x7c, 0, 0, 0, 0, 0, 0, 0}, "00000000-0000-4a00-bc00-000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_uuid_v4(c.bytes), c.text);
}

TEST(UuidV4, RandomOnesHaveTheFormAndDoNotRepeat) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string u = platform::random_uuid_v4();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qh
