/*
 * Tests the claiming of a private folder and a local socket listener, on real files and sockets in
 * a temporary folder. The folder test plants something at a path, claims the path and compares
 * errno, message and mode. The socket tests keep both ends in one process: connect_local gives one
 * end and accept the other, send_all writes, and shutdown_write ends the stream so that
 * read_to_end on the far side can return. Where both ends have to wait for each other, the
 * accepting side runs in std::async.
 */
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/private_file.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qh::testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits too, so a comparison with 0700 also fails when one of those is set.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(PrivateDir, ClaimsMissingAndLooseFoldersAndRefusesTheRest) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        int error;                // 0: claimed
        const char* message_part;
    };
    // An existing folder is claimed by bringing it to 0700, from a looser mode (0777) as well as a
    // tighter one (0500). The plants call chmod because the mode of a newly created folder depends
    // on the umask.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, 0, ""},
        {"open", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }, 0, ""},
        {"owner_only_read", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0500); }, 0, ""},
        {"link", [&](const fs::path& p) { fs::create_directory(tmp / "elsewhere"); ::chmod((tmp / "elsewhere").c_str(), 0755); fs::create_directory_symlink(tmp / "elsewhere", p); },
         ENOTDIR, "is not a folder"},
        {"file", [](const fs::path& p) { qh::testing::write_file(p, "x"); }, ENOTDIR, "is not a folder"},
        {"no_parent", [](const fs::path&) {}, ENOENT, "cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parent "absent" is not made by any plant, so this claim has to fail with ENOENT: a
        // claim creates the last folder only, not the chain above it.
        const fs::path dir = std::string(c.name) == "no_parent" ? tmp / "absent" / "dir" : tmp / c.name;
        c.plant(dir);
        auto claimed = platform::claim_private_dir(dir);
        if (c.error == 0) {
            ASSERT_TRUE(claimed) << claimed.error().message;
            EXPECT_EQ(mode_of(dir), 0700u);
        } else {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().error, c.error);
            EXPECT_NE(claimed.error().message.find(c.message_part), std::string::npos) << claimed.error().message;
            EXPECT_NE(claimed.error().message.find(dir.string()), std::string::npos) << claimed.error().message;
        }
    }
    // The link's target is left as it was.
    EXPECT_EQ(mode_of(tmp / "elsewhere"), 0755u);
}

TEST(LocalSocket, CarriesOneMessageEachWayAndStopsOnRequest) {
    TempDir tmp;
    const fs::path path = tmp / "s.sock";
    auto listener = platform::LocalListener::listen(path, 4);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(mode_of(path), 0600u);

    // Runs on its own thread because its read lasts until the client has ended its writing, while
    // the client then waits for the answer. Failures come back as text, so the final comparison
    // with "hello" shows which step went wrong.
    auto served = std::async(std::launch::async, [&] {
        auto conn = listener->accept();
        if (!conn) return std::string("accept failed");
        std::string got;
        if (!platform::peer_is_same_user(conn->get())) return std::string("another user");
        if (!platform::read_to_end(conn->get(), got, 64, 5s)) return std::string("read failed");
        platform::send_all(conn->get(), "ok\n");
        return got;
    });
    auto conn = platform::connect_local(path);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(platform::send_all(conn->get(), "hello"));
    // Ends only the writing half. The server sees the end of the stream and stops reading, yet can
    // still answer on the same connection; without this its read would run into the 5 s deadline.
    ASSERT_EQ(platform::shutdown_write(conn->get()), 0);
    std::string answer;
    EXPECT_TRUE(platform::read_to_end(conn->get(), answer, 64, 5s));
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(served.get(), "hello");

    // A waiting accept returns once stopped, from another thread.
    auto waiting = std::async(std::launch::async, [&] { return listener->accept(); });
    // Gives the other thread time to reach accept, so that stop meets a call that is already
    // waiting.
    std::this_thread::sleep_for(50ms);
    listener->stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    auto stopped = waiting.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), ECANCELED);

    // The socket file goes with the listener; a stale one is replaced by the next.
    { auto gone = std::move(*listener); }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    // The leftover is a plain file, so its replacement does not depend on its being a socket.
    qh::testing::write_file(path, "stale");
    auto again = platform::LocalListener::listen(path, 4);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(platform::connect_local(path).has_value());
}

TEST(LocalSocket, ReadsRefuseTooMuchTooLateAndNothingToConnectTo) {
    TempDir tmp;
    const fs::path path = tmp / "s.sock";
    auto listener = platform::LocalListener::listen(path, 4);
    ASSERT_TRUE(listener);
    // One thread can hold both ends here: the connection is queued at the listener, so connect
    // returns before accept is called.
    auto conn = platform::connect_local(path);
    ASSERT_TRUE(conn);
    auto peer = listener->accept();
    ASSERT_TRUE(peer);

    // Nothing arrives and the stream stays open: the deadline ends the read.
    std::string got;
    EXPECT_FALSE(platform::read_to_end(peer->get(), got, 64, 100ms));

    // More than the limit.
    ASSERT_TRUE(platform::send_all(conn->get(), std::string(65, 'x')));
    // 65 bytes were sent against a limit of 64. As the stream is ended too, the refusal comes from
    // the limit and not from the deadline.
    ASSERT_EQ(platform::shutdown_write(conn->get()), 0);
    got.clear();
    EXPECT_FALSE(platform::read_to_end(peer->get(), got, 64, 5s));

    // A peer that went away: a failure, not SIGPIPE.
    conn->reset();
    bool sent = true;
    // Tries up to 64 sends of 64 KiB, 4 MiB in all, so the test does not rely on the very first
    // send after the close failing.
    for (int i = 0; i < 64 && sent; ++i) sent = platform::send_all(peer->get(), std::string(64 * 1024, 'y'));
    EXPECT_FALSE(sent);

    EXPECT_FALSE(platform::connect_local(tmp / "nobody.sock"));
    // A name of 200 characters is within the usual file name limit of 255, but a socket address on
    // Linux holds a path of about 108 bytes.
    EXPECT_FALSE(platform::fits_local_socket_path(tmp / std::string(200, 'n')));
    EXPECT_FALSE(platform::connect_local(tmp / std::string(200, 'n')));
}

}  // namespace
}  // namespace qh
