#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "servers/dedicated.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::write_file;

TEST(AdminToken, ReadTrimmedFromAServersFile) {
    qh::testing::TempDir tmp;
    write_file(tmp / "token", "  tok-123\n");
    EXPECT_EQ(read_admin_token(tmp / "token").value(), "tok-123");
    write_file(tmp / "token", std::string(64 * 1024, 'a'));
    EXPECT_EQ(read_admin_token(tmp / "token").value(), std::string(64 * 1024, 'a'));
}

// The token file lies in a folder the server writes: what stands there must not hang or
// swamp the request that needs it.
TEST(AdminToken, RefusesAFifoADeviceAndAnOversizedFileWithoutWaiting) {
    qh::testing::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero");
    write_file(tmp / "huge", std::string(64 * 1024 + 1, 'a'));
    fs::create_directory(tmp / "folder");
    for (const char* name : {"fifo", "zero", "huge", "folder", "gone"}) {
        const fs::path path = tmp / name;
        auto token = read_admin_token(path);
        ASSERT_FALSE(token) << name;
        EXPECT_TRUE(token.error().display().starts_with("admin token at " + path.string() + " unreadable: "))
            << token.error().display();
    }
}

}  // namespace
}  // namespace qh
