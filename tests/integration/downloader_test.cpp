#include "net/downloader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

#include "net/download_rules.hpp"
#include "net/sha256.hpp"
#include "platform/file_writer.hpp"
#include "log/log_capture.hpp"
#include "integration/release_fixture.hpp"

namespace fs = std::filesystem;
using namespace qh;
using qh::testing::Faults;
using qh::testing::read_file;
using qh::testing::write_file;

namespace {

struct Report {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    bool operator==(const Report&) const = default;
};

// Pieces of 512 KiB over up to four connections: the 3 MiB file makes seven.
DownloadOptions in_pieces() { return {.hash = true, .connections = 4, .piece = 512 * 1024}; }

class DownloadTest : public qh::testing::ReleaseFixture {
protected:
    void SetUp() override {
        ReleaseFixture::SetUp();
        content.resize(3 * 1024 * 1024 + 123);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(dir / "release/a.zip", content);
        part = dir / "downloads/v-1.archive.part";
    }
    std::string etag() const { return qh::testing::release_server_etag(dir / "release/a.zip"); }
    Result<DownloadOutcome> download(const CancelToken& token = {}, DownloadOptions opts = {.hash = true},
                                     std::function<void(std::uint64_t)> hook = {}) {
        reports.clear();
        auto r = download_resumable(*client, url("a.zip"), part, token,
                                  [&](std::uint64_t d, std::optional<std::uint64_t> t) {
                                      reports.push_back({d, t});
                                      if (hook) hook(d);
                                  },
                                  opts);
        return r;
    }
    std::string sha(const std::string& s) {
        Sha256 h;
        h.update(s);
        return h.finish_hex();
    }
    // A complete download that did not resume: the file, its digest, its tag, and progress
    // from 0 to the whole.
    void expect_whole_from_the_first_byte(const DownloadOutcome& r) {
        EXPECT_FALSE(r.resumed);
        EXPECT_EQ(r.resumed_from, 0u);
        EXPECT_EQ(r.sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.front(), (Report{0, content.size()}));
        EXPECT_EQ(reports.back(), (Report{content.size(), content.size()}));
    }
    std::string content;
    fs::path part;
    std::vector<Report> reports;
};

TEST_F(DownloadTest, FreshDownloadWritesTargetTagAndDigest) {
    auto r = download();
    ASSERT_TRUE(r) << r.error().display();
    expect_whole_from_the_first_byte(*r);
    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].range);
    EXPECT_FALSE(reqs[0].if_range);
    EXPECT_EQ(reqs[0].user_agent, "QuillhavenLauncher/0.7.0");

    remove_download_sidecar(part);
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
    EXPECT_TRUE(fs::exists(part));
    remove_download_sidecar(part);  // a missing sidecar is no error
}

TEST_F(DownloadTest, CutDownloadResumesWithIfRange) {
    // Cut inside the first block the file gathers, and after blocks went to its writer.
    for (std::uint64_t cut_after : {1000000u, 2500000u}) {
        SCOPED_TRACE(cut_after);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        server->set_faults(Faults{.times = 1, .cut_after = cut_after});
        auto cut = download();
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), ErrorKind::Http);
        // The connection closes after cut_after bytes; what reached the file is what resumes.
        const auto kept = fs::file_size(part);
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, cut_after);
        EXPECT_EQ(kept, reports.back().downloaded);
        EXPECT_EQ(read_file(part), content.substr(0, kept));
        // The tag was kept as soon as the answer came, so the next try can resume.
        EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());

        server->clear_requests();
        auto r = download();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->resumed);
        EXPECT_EQ(r->resumed_from, kept);
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        EXPECT_EQ(reports.front(), (Report{kept, content.size()}));
        EXPECT_EQ(reports.back(), (Report{content.size(), content.size()}));
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(reqs[0].if_range, etag());
        EXPECT_EQ(reqs[0].status, 206);
    }
}

TEST_F(DownloadTest, ChangedEntityRestartsFromTheFirstByte) {
    write_file(part, std::string(5000, 'x'));
    write_file(meta_sidecar_path(part), "  \"an-older-build\"\r\n");
    qh::log::LogCapture capture;
    auto r = download();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->resumed);
    EXPECT_EQ(r->resumed_from, 0u);
    EXPECT_EQ(read_file(part), content);
    EXPECT_EQ(r->sha256, sha(content));
    EXPECT_EQ(reports.front(), (Report{0, content.size()}));
    EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].if_range, "\"an-older-build\"");  // trimmed
    EXPECT_EQ(reqs[0].status, 200);
    EXPECT_EQ(capture.count("INFO quillhaven_launcher_lib::install::downloader: server returned 200 to a range "
                            "request; restarting full download url=" + url("a.zip")),
              1u);
    EXPECT_EQ(capture.count("DEBUG quillhaven_launcher_lib::install::downloader: attempting range-resume"), 1u);
}

TEST_F(DownloadTest, RangeNotSatisfiableRestartsOnce) {
    // The part is already whole: the range starts at the end of the resource.
    write_file(part, content);
    write_file(meta_sidecar_path(part), etag());
    auto r = download();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->resumed);
    EXPECT_EQ(read_file(part), content);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].status, 416);
    EXPECT_FALSE(reqs[1].range);
    EXPECT_EQ(reqs[1].status, 200);

    // A server that keeps answering 416 is not asked a third time.
    server->clear_requests();
    server->set_faults(Faults{.answer_416 = true, .status_500 = false});
    write_file(part, "abc");
    write_file(meta_sidecar_path(part), etag());
    server->set_faults(Faults{.times = 1, .answer_416 = true});
    ASSERT_TRUE(download());
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(DownloadTest, AnswersWithoutUsableTagDeleteTheSidecar) {
    write_file(meta_sidecar_path(part), "\"stale\"");  // no target: no range request
    server->set_faults(Faults{.no_etag = true});
    {
        auto r = download();
        ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_FALSE(server->requests().back().range);
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));

    // A tag with a byte outside visible ASCII is not kept either.
    server->set_faults(Faults{.etag = std::string("\"caf\xC3\xA9\"")});
    ASSERT_TRUE(download());
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));

    // A weak tag is kept and sent back byte for byte.
    server->set_faults(Faults{.times = 1, .cut_after = 100, .etag = std::string("W/\"weak\"")});
    ASSERT_FALSE(download());
    EXPECT_EQ(read_file(meta_sidecar_path(part)), "W/\"weak\"");
    server->clear_requests();
    ASSERT_TRUE(download());
    EXPECT_EQ(server->requests().front().if_range, "W/\"weak\"");
    EXPECT_EQ(read_file(part), content);  // weak tags never match If-Range: a full restart
}

// A stored tag that is no valid header value fails before anything is sent.
TEST_F(DownloadTest, AStoredTagThatIsNoHeaderValueFailsBeforeAnythingIsSent) {
    write_file(part, content);
    write_file(meta_sidecar_path(part), "\"a\x01z\"");
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display(), "invalid stored etag: failed to parse header value");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(read_file(part), content);
}

TEST_F(DownloadTest, ChunkedBodyHasNoTotal) {
    server->set_faults(Faults{.chunked = true});
    auto r = download();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(part), content);
    ASSERT_FALSE(reports.empty());
    for (const auto& rep : reports) EXPECT_FALSE(rep.total);
}

TEST_F(DownloadTest, EmptyBodyAndErrorStatuses) {
    write_file(dir / "release/empty.bin", "");
    reports.clear();
    auto r = download_resumable(*client, url("empty.bin"), part, {},
                                [&](std::uint64_t d, std::optional<std::uint64_t> t) { reports.push_back({d, t}); });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 0u);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 0}}));

    write_file(part, "kept");
    auto missing = download_resumable(*client, url("nope.zip"), part, {}, [](auto, auto) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Http);
    EXPECT_NE(missing.error().display().find("404"), std::string::npos) << missing.error().display();
    EXPECT_NE(missing.error().display().find(url("nope.zip")), std::string::npos);
    EXPECT_EQ(read_file(part), "kept");

    server->set_faults(Faults{.status_500 = true});
    auto broken = download();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::Http);
    EXPECT_EQ(read_file(part), "kept");
}

TEST_F(DownloadTest, CancelBeforeAndDuringTheBody) {
    CancelToken early;
    early.cancel();
    write_file(part, "old bytes");
    auto r = download(early);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(fs::file_size(part), 0u);  // opened and truncated, nothing of this answer written

    CancelToken during;
    r = download(during, {.hash = true}, [&](std::uint64_t d) {
        if (d >= 500000) during.cancel();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    const auto kept = fs::file_size(part);
    EXPECT_GE(kept, 500000u);
    EXPECT_LT(kept, content.size());
    EXPECT_EQ(read_file(part), content.substr(0, kept));

    auto resumed = download();
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(resumed->resumed);
    EXPECT_EQ(resumed->resumed_from, kept);
    EXPECT_EQ(resumed->sha256, sha(content));
}

// The abort token does not wait for the next byte of a body that has stopped coming.
TEST_F(DownloadTest, AbortEndsABodyThatStalls) {
    // The stall outlasts the test: an abort that waits for it never ends (the server's stop
    // ends the body at the fixture's end).
    server->set_faults(Faults{.stall_after = 300000, .stall_seconds = 3600});
    CancelToken token;
    std::thread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const auto reqs = server->requests();
            if (!reqs.empty() && reqs.back().body_bytes >= 300000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the stall
        token.cancel();
    });
    auto r = download({}, {.hash = true, .abort = &token});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(read_file(part), content.substr(0, 300000));
}

// Downloads one after another, from any thread, go over one kept connection.
TEST_F(DownloadTest, DownloadsOneAfterAnotherKeepTheirConnection) {
    server->clear_requests();
    for (int i = 0; i < 3; ++i) {
        Result<DownloadOutcome> r = fail(LauncherError::cancelled());
        std::thread([&] { r = download({}, {.hash = true}); }).join();
        ASSERT_TRUE(r) << i << ": " << r.error().display();
        EXPECT_EQ(r->sha256, sha(content)) << i;
        fs::remove(part);
        remove_download_sidecar(part);
    }
    EXPECT_EQ(server->requests().size(), 3u);
    EXPECT_EQ(server->connections(), 1u);

    // A request refused on its head ends its transfer (and may cost its connection); the next
    // one is sent all the same.
    auto missing = download_resumable(*client, url("absent.zip"), part, {}, [](std::uint64_t, std::optional<std::uint64_t>) {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Http);
    auto after = download({}, {.hash = true});
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->sha256, sha(content));
}

TEST_F(DownloadTest, StalledBodyAbortsAfterTheStallTimeout) {
    // Outlasting the test: only the stall time-out ends the download.
    server->set_faults(Faults{.stall_after = 300000, .stall_seconds = 3600});
    auto r = download({}, {.hash = true, .stall_timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(fs::file_size(part), 300000u);
}

}  // namespace

namespace {

TEST_F(DownloadTest, PartialAnswerForAnotherRangeRestartsFromTheFirstByte) {
    struct Case {
        const char* what;
        Faults faults;
    };
    const Case cases[] = {
        {"starts earlier", Faults{.times = 1, .range_shift = -700}},
        {"starts later", Faults{.times = 1, .range_shift = 300}},
        {"names another total", Faults{.times = 1, .range_total = 1u << 30}},
    };
    for (const auto& c : cases) {
        write_file(part, content.substr(0, 5000));
        write_file(meta_sidecar_path(part), etag());
        server->clear_requests();
        server->set_faults(c.faults);
        qh::log::LogCapture capture;
        auto r = download();
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_FALSE(r->resumed) << c.what;
        EXPECT_EQ(r->resumed_from, 0u) << c.what;
        EXPECT_EQ(r->sha256, sha(content)) << c.what;
        EXPECT_EQ(read_file(part), content) << c.what;
        EXPECT_EQ(capture.count("INFO quillhaven_launcher_lib::install::downloader: server returned 200 to a range "
                                "request; restarting full download url=" + url("a.zip")),
                  1u)
            << c.what;
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 2u) << c.what;
        EXPECT_EQ(reqs[0].status, 206) << c.what;
        EXPECT_FALSE(reqs[1].range) << c.what;
        EXPECT_EQ(reqs[1].status, 200) << c.what;
    }
}

TEST_F(DownloadTest, TrickleCountsAsAStallButASlowSteadyBodyDoesNot) {
    // Both watched over a 2 s window at the routine's own floor of 1 KiB/s.
    server->set_faults(Faults{.bytes_per_second = 300});
    auto r = download({}, {.hash = true, .stall_timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_LT(fs::file_size(part), 20000u);

    const std::string small = content.substr(0, 160 * 1024);
    write_file(dir / "release/small.bin", small);
    server->set_faults(Faults{.bytes_per_second = 40 * 1024});
    auto slow = download_resumable(*client, url("small.bin"), dir / "downloads/small.part", {},
                                   [](std::uint64_t, std::optional<std::uint64_t>) {},
                                   {.hash = true, .stall_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(slow) << slow.error().display();
    EXPECT_EQ(slow->sha256, sha(small));
}

}  // namespace

namespace {

// A sidecar that holds no usable tag (no regular file, only white space, not UTF-8) gives no
// stored tag, so nothing is resumed on it: the whole file comes in one request without a range.
TEST_F(DownloadTest, ASidecarWithoutAUsableTagGivesNoStoredTag) {
    struct Case {
        const char* name;
        std::optional<std::string> tag;  // none: a link to /dev/zero
    };
    const Case cases[] = {
        {"a link to a device", std::nullopt},
        {"only white space", " \n\t "},
        {"an overlong slash", "\"a\xC0\xAF\""},
        {"a surrogate", "\"a\xED\xA0\x80\""},
        {"past U+10FFFF", "\"a\xF5\x80\x80\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(part, content.substr(0, 1000));
        fs::remove(meta_sidecar_path(part));
        if (c.tag) write_file(meta_sidecar_path(part), *c.tag);
        else fs::create_symlink("/dev/zero", meta_sidecar_path(part));
        server->clear_requests();
        auto r = download();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(r->resumed);
        EXPECT_EQ(read_file(part), content);
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_FALSE(reqs[0].range);
    }
}

// A link planted at the target or at its sidecar never takes the download's bytes elsewhere.
TEST_F(DownloadTest, LinksAtTheTargetOrItsSidecarAreNotFollowed) {
    struct Case {
        const char* what;
        bool link_target;  // else the sidecar
        bool resume;       // a kept part and its tag lie there
        DownloadOptions options;
    };
    const Case cases[] = {
        {"target, fresh", true, false, {.hash = true}},
        {"target, resumed", true, true, {.hash = true}},
        {"target, in pieces", true, false, in_pieces()},
        {"sidecar, fresh", false, false, {.hash = true}},
        {"sidecar, in pieces", false, false, in_pieces()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(part.parent_path());
        fs::create_directories(part.parent_path());
        const fs::path victim = dir / "victim";
        write_file(victim, content.substr(0, 5000));
        const fs::path at = c.link_target ? part : meta_sidecar_path(part);
        fs::create_symlink(victim, at);
        if (c.resume) write_file(meta_sidecar_path(part), etag());
        auto r = download({}, c.options);
        EXPECT_TRUE(read_file(victim) == content.substr(0, 5000));
        EXPECT_TRUE(fs::is_symlink(part) == c.link_target);
        if (c.link_target) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        } else {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(read_file(part) == content);
            EXPECT_FALSE(fs::is_symlink(meta_sidecar_path(part)));
            EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
        }
    }
}

}  // namespace

namespace {

// Whatever the server announces or keeps sending, a download of known size ends at that size
// with IntegrityFailed and leaves neither the target nor its sidecar.
TEST_F(DownloadTest, BodiesPastTheKnownSizeAreRefusedAndRemoved) {
    const std::uint64_t size = content.size();
    struct Case {
        const char* what;
        Faults faults;
        bool kept_part;  // a resumable part and its tag lie there before
        std::uint64_t max;
    };
    const Case cases[] = {
        {"endless body", Faults{.endless = true}, false, size},
        {"endless chunked body", Faults{.chunked = true, .endless = true}, false, size},
        {"1 TiB Content-Length", Faults{.content_length = 1ULL << 40, .endless = true}, false, size},
        {"1 TiB Content-Length to a range request", Faults{.content_length = 1ULL << 40, .endless = true}, true, size},
        {"the real file, one byte over", Faults{}, false, size - 1},
        {"the real file, chunked, one byte over", Faults{.chunked = true}, false, size - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        if (c.kept_part) {
            write_file(part, content.substr(0, 5000));
            write_file(meta_sidecar_path(part), etag());
        }
        server->set_faults(c.faults);
        auto r = download({}, {.hash = true, .max_bytes = c.max});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed) << r.error().display();
        EXPECT_NE(r.error().display().find(std::to_string(c.max) + " bytes"), std::string::npos) << r.error().display();
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
        std::uint64_t most = 0;
        for (const auto& rep : reports) most = std::max(most, rep.downloaded);
        EXPECT_LE(most, c.max);
    }

    // Exactly the known size is fine.
    server->clear_faults();
    auto whole = download({}, {.hash = true, .max_bytes = size});
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(read_file(part), content);
}

// A disk of `total` bytes whose free space the test sets: the margin kept on it is 5 MiB.
struct FakeDisk {
    static constexpr std::uint64_t kTotal = 100ull << 20;
    static constexpr std::uint64_t kMargin = 5ull << 20;
    std::uint64_t first = 0;  // free at the first look
    std::uint64_t later = 0;  // free at every later one (other programs write too)
    fs::path written;  // a file whose bytes the later looks count as taken
    int looks = 0;
    platform::SpaceGuard::Probe probe() {
        return [this](const fs::path&) -> Result<DiskSpace> {
            if (looks++ == 0) return DiskSpace{first, kTotal};
            std::error_code ec;
            const auto taken = written.empty() ? 0 : fs::file_size(written, ec);
            return DiskSpace{ec || taken > later ? 0 : later - taken, kTotal};
        };
    }
};

// What the disk cannot hold above its margin is refused at the head, before the target is
// touched: by the answer's length, or by the known size when the answer gives none.
TEST_F(DownloadTest, ADownloadThatCannotFitIsRefusedBeforeItsFirstByte) {
    const std::uint64_t size = content.size();
    constexpr std::uint64_t kMiB = 1ull << 20;
    struct Case {
        const char* what;
        Faults faults;
        std::optional<std::uint64_t> max;
        DownloadOptions base;
        std::string needs;  // "needs N MiB, M MiB free"
    };
    const Case cases[] = {
        {"a declared 2^62 bytes", Faults{.content_length = 1ULL << 62, .endless = true}, std::nullopt, {.hash = true},
         "needs 4398046511104 MiB, 6 MiB free"},
        {"the known size of a body without a length", Faults{.chunked = true}, size, {.hash = true}, "needs 4 MiB, 6 MiB free"},
        {"the answer's length, in pieces", Faults{}, std::nullopt, in_pieces(), "needs 4 MiB, 6 MiB free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        server->set_faults(c.faults);
        server->clear_requests();
        FakeDisk disk{.first = FakeDisk::kMargin + kMiB, .later = FakeDisk::kMargin + kMiB};
        platform::SpaceGuard space(part.parent_path(), disk.probe(), "download");
        DownloadOptions opts = c.base;
        opts.max_bytes = c.max;
        opts.space = &space;
        auto r = download({}, opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        EXPECT_EQ(r.error().text(), fmt::format("not enough disk space to download 'v-1.archive.part': {} on {}, and 5 MiB "
                                                "must stay free",
                                                c.needs, part.parent_path().string()));
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
        for (const auto& rep : reports) EXPECT_EQ(rep.downloaded, 0u);
        // One request: its head was enough.
        EXPECT_EQ(server->requests().size(), 1u);
    }

    // A kept part counts: the disk needs to hold only the rest.
    server->clear_faults();
    fs::remove(part);
    write_file(part, content.substr(0, 2 * kMiB));
    write_file(meta_sidecar_path(part), etag());
    FakeDisk disk{.first = FakeDisk::kMargin + size - 2 * kMiB, .later = FakeDisk::kMargin + size - 2 * kMiB};
    platform::SpaceGuard space(part.parent_path(), disk.probe(), "download");
    auto resumed = download({}, {.hash = true, .max_bytes = size, .space = &space});
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(resumed->resumed);
    EXPECT_EQ(read_file(part), content);
}

// A download that runs out of room on the way (its size unknown, or other programs filling the
// disk meanwhile) stops at the margin and leaves no part to hold the disk at its limit.
TEST_F(DownloadTest, APartThatRanOutOfSpaceIsNotKept) {
    constexpr std::uint64_t kMiB = 1ull << 20;
    struct Case {
        const char* what;
        Faults faults;
        DownloadOptions base;
        FakeDisk disk;
    };
    const std::uint64_t size = content.size();
    const Case cases[] = {
        {"a body without a length", Faults{.chunked = true}, {.hash = true},
         {.first = FakeDisk::kMargin + kMiB + 100, .later = FakeDisk::kMargin + kMiB + 100}},
        {"a disk filled by others, one stream", Faults{}, {.hash = true},
         {.first = FakeDisk::kMargin + size, .later = FakeDisk::kMargin + 100}},
        {"a disk filled by others, in pieces", Faults{}, in_pieces(),
         {.first = FakeDisk::kMargin + size, .later = FakeDisk::kMargin + 300 * 1024}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        server->set_faults(c.faults);
        c.disk.written = part;
        platform::SpaceGuard space(part.parent_path(), c.disk.probe(), "download");
        DownloadOptions opts = c.base;
        opts.space = &space;
        auto r = download({}, opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        EXPECT_NE(r.error().text().find("not enough disk space to download 'v-1.archive.part'"), std::string::npos)
            << r.error().text();
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
    }
}

// A write the system refuses (here: past the process's file size limit) names the file it
// was for, in one stream and in pieces alike.
TEST_F(DownloadTest, AFailedWriteNamesTheTarget) {
    const DownloadOptions cases[] = {{.hash = true}, in_pieces()};
    for (const auto& opts : cases) {
        SCOPED_TRACE(opts.connections);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        struct rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = download({}, opts);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
        EXPECT_NE(r.error().text().find("write 'v-1.archive.part': "), std::string::npos) << r.error().text();
    }
}

}  // namespace

namespace {


TEST_F(DownloadTest, PiecesOverSeveralConnectionsMakeTheWholeFileAndItsDigest) {
    write_file(meta_sidecar_path(part), "\"an-older-build\"");  // no target: nothing to resume
    auto r = download({}, in_pieces());
    ASSERT_TRUE(r) << r.error().display();
    expect_whole_from_the_first_byte(*r);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].downloaded, reports[i].downloaded);

    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 8u);  // the head's request, then one per piece
    EXPECT_FALSE(reqs[0].range);
    std::vector<std::string> asked, expected;
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        asked.push_back(reqs[i].range.value_or(""));
        EXPECT_EQ(reqs[i].if_range, etag());
        EXPECT_EQ(reqs[i].status, 206);
    }
    for (std::uint64_t at = 0; at < content.size(); at += 512 * 1024)
        expected.push_back(fmt::format("bytes={}-{}", at, std::min<std::uint64_t>(content.size(), at + 512 * 1024) - 1));
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_LE(server->connections(), 5u);
}

// A piece that comes from another version of the file is never stitched to the others.
TEST_F(DownloadTest, FileChangedBetweenPiecesRestartsAsOneStream) {
    // The first answer names a tag the file no longer has, so every piece's If-Range fails.
    server->set_faults(Faults{.times = 1, .etag = std::string("\"before\"")});
    qh::log::LogCapture capture;
    auto r = download({}, in_pieces());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->sha256, sha(content));
    EXPECT_EQ(read_file(part), content);
    EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
    EXPECT_EQ(capture.count("INFO quillhaven_launcher_lib::install::downloader: file changed on the server during a "
                            "download in pieces; restarting full download url=" + url("a.zip")),
              1u);
    const auto reqs = server->requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].if_range, "\"before\"");
    EXPECT_EQ(reqs[1].status, 200);
    EXPECT_FALSE(reqs.back().range);
    EXPECT_EQ(reqs.back().status, 200);
    // The reports fall back only where the single stream starts over.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        if (reports[i].downloaded < reports[i - 1].downloaded) {
            EXPECT_EQ(reports[i], (Report{0, content.size()}));
        }
    }
}

TEST_F(DownloadTest, WithoutExactLengthRangesOrStrongTagOneStreamIsUsed) {
    struct Case {
        const char* what;
        Faults faults;
        std::uint64_t piece;
    };
    const Case cases[] = {
        {"no entity tag", Faults{.no_etag = true}, 512 * 1024},
        {"weak entity tag", Faults{.etag = std::string("W/\"weak\"")}, 512 * 1024},
        {"no byte ranges", Faults{.no_ranges = true}, 512 * 1024},
        {"chunked body", Faults{.chunked = true}, 512 * 1024},
        {"shorter than two pieces", Faults{}, content.size() / 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(part);
        server->clear_requests();
        server->set_faults(c.faults);
        auto opts = in_pieces();
        opts.piece = c.piece;
        auto r = download({}, opts);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_FALSE(reqs[0].range);
    }
}

// Whatever ends one piece ends the download with the single stream's kinds; the target keeps
// only the whole prefix, and its tag when that prefix holds a byte, so the next download
// resumes from there, in pieces again.
TEST_F(DownloadTest, APieceThatFailsKeepsTheWholePrefixAndItsTagForAResume) {
    struct Case {
        const char* what;
        Faults faults;
        bool cancel;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"piece cut short", Faults{.cut_after = 100000}, false, ErrorKind::Http},
        {"piece stalls", Faults{.stall_after = 100000, .stall_seconds = 60}, false, ErrorKind::Http},
        {"cancelled", Faults{.bytes_per_second = 1 << 20}, true, ErrorKind::Cancelled},
    };
    // Of known size, what the pieces wrote past the prefix stays too, and only the holes are
    // asked for again; of unknown size, the target is cut back to its prefix.
    for (const bool size_known : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, size {}", c.what, size_known ? "known" : "unknown"));
            fs::remove(part);
            write_file(meta_sidecar_path(part), etag());
            // Of known size, a kept start makes the first try a resume, which goes in pieces at
            // once: the fault then meets the pieces, not a first request for the whole file.
            if (size_known) write_file(part, content.substr(0, 10000));
            server->clear_requests();
            server->set_faults(c.faults);
            CancelToken token;
            auto opts = in_pieces();
            opts.stall_timeout = std::chrono::seconds(2);
            if (size_known) opts.max_bytes = content.size();
            auto r = download(token, opts, [&](std::uint64_t d) {
                if (c.cancel && d >= 1000000) token.cancel();
            });
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
            const std::string on_disk = read_file(part);
            const auto pieces = download_detail::read_kept_pieces(part);
            // Each connection was part-way through a piece of its own.
            if (size_known) {
                ASSERT_TRUE(pieces);
                EXPECT_FALSE(pieces->ranges.empty());
            } else {
                EXPECT_FALSE(pieces);
            }
            const std::uint64_t prefix = pieces ? pieces->prefix : on_disk.size();
            std::uint64_t kept = prefix;
            EXPECT_TRUE(on_disk.compare(0, prefix, content, 0, prefix) == 0);
            if (pieces) {
                for (const auto& range : pieces->ranges) {
                    EXPECT_TRUE(on_disk.compare(range.first, range.length, content, range.first, range.length) == 0)
                        << range.first;
                    kept += range.length;
                }
            }
            EXPECT_LT(kept, content.size());
            EXPECT_EQ(resumable_length(part), kept);
            if (kept == 0) {
                EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
            } else {
                EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
            }

            server->clear_faults();
            server->clear_requests();
            auto resume = in_pieces();
            if (size_known) resume.max_bytes = content.size();
            auto again = download({}, resume);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(again->resumed, kept > 0);
            EXPECT_EQ(again->resumed_from, kept);
            EXPECT_EQ(again->sha256, sha(content));
            EXPECT_EQ(read_file(part), content);
            EXPECT_FALSE(fs::exists(download_detail::pieces_sidecar_path(part)));
            EXPECT_EQ(server->requests().front().range.has_value(), kept > 0);
            if (size_known && kept > 0) {
                // Every request a range of a hole: together exactly what was missing.
                std::uint64_t asked = 0;
                for (const auto& req : server->requests()) {
                    std::uint64_t first = 0, last = 0;
                    ASSERT_EQ(std::sscanf(req.range.value_or("").c_str(), "bytes=%lu-%lu", &first, &last), 2);
                    asked += last - first + 1;
                }
                EXPECT_EQ(asked, content.size() - kept);
            }
        }
    }
}

// A kept prefix with its tag resumes over several connections, asking only for what is
// missing. When the file's size is known, the pieces are asked for at once; otherwise a first
// request for the rest learns it.
TEST_F(DownloadTest, AResumeOfALongRestGoesInPiecesFromTheKeptPrefix) {
    const std::uint64_t kept = 1024 * 1024 + 1000;
    for (const bool size_known : {true, false}) {
        SCOPED_TRACE(size_known ? "size known" : "size unknown");
        write_file(part, content.substr(0, kept));
        write_file(meta_sidecar_path(part), etag());
        server->clear_requests();
        reports.clear();
        auto opts = in_pieces();
        if (size_known) opts.max_bytes = content.size();
        auto r = download({}, opts);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->resumed);
        EXPECT_EQ(r->resumed_from, kept);
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
        EXPECT_EQ(reports.front(), (Report{kept, content.size()}));
        EXPECT_EQ(reports.back(), (Report{content.size(), content.size()}));

        auto reqs = server->requests();
        ASSERT_GE(reqs.size(), 3u);
        if (!size_known) {
            EXPECT_EQ(reqs[0].range, fmt::format("bytes={}-", kept));
            reqs.erase(reqs.begin());
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
        for (const auto& req : reqs) {
            EXPECT_EQ(req.status, 206);
            EXPECT_EQ(req.if_range, etag());
            std::uint64_t first = 0, last = 0;
            ASSERT_EQ(std::sscanf(req.range.value_or("").c_str(), "bytes=%lu-%lu", &first, &last), 2) << *req.range;
            pieces.emplace_back(first, last);
        }
        std::sort(pieces.begin(), pieces.end());
        std::uint64_t next = kept;
        for (const auto& [first, last] : pieces) {
            EXPECT_EQ(first, next);
            next = last + 1;
        }
        EXPECT_EQ(next, content.size());
    }
}

}  // namespace

// A kept target as long as the file is hashed first: the right bytes need no request at all,
// wrong ones are fetched again from the first byte.
TEST_F(DownloadTest, AWholeLengthTargetIsHashedBeforeAnythingIsFetched) {
    struct Case {
        const char* what;
        bool right_bytes;
        bool sidecar;
    };
    const Case cases[] = {{"the file, with its tag", true, true},
                          {"the file, without a tag", true, false},
                          {"wrong bytes of the right length", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string kept = content;
        if (!c.right_bytes) kept[kept.size() / 2] ^= 0x11;
        write_file(part, kept);
        fs::remove(meta_sidecar_path(part));
        if (c.sidecar) write_file(meta_sidecar_path(part), etag());
        server->clear_requests();
        auto r = download({}, {.hash = true, .max_bytes = content.size(), .expected_sha256 = sha(content)});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        const auto reqs = server->requests();
        if (c.right_bytes) {
            EXPECT_TRUE(reqs.empty());
            EXPECT_TRUE(r->resumed);
            EXPECT_EQ(r->resumed_from, content.size());
            EXPECT_EQ(reports, (std::vector<Report>{{content.size(), content.size()}}));
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_FALSE(reqs[0].range);
            EXPECT_FALSE(r->resumed);
        }
    }
}

// Archives, objects and installers are asked for as they are, and an answer in a content
// coding (a host with pre-compressed files) is refused by name, before any byte is written:
// its bytes are not the file's.
TEST_F(DownloadTest, DownloadsAskForIdentityAndRefuseAnEncodedAnswer) {
    struct Case {
        const char* what;
        DownloadOptions options;
        bool kept_part;
    };
    const Case cases[] = {
        {"one stream", {.hash = true}, false},
        {"one stream, resuming", {.hash = true}, true},
        {"in pieces", in_pieces(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(part);
        fs::remove(meta_sidecar_path(part));
        if (c.kept_part) {
            write_file(part, content.substr(0, 5000));
            write_file(meta_sidecar_path(part), etag());
        }
        server->clear_requests();
        server->set_faults(Faults{.content_encoding = std::string("gzip")});
        auto r = download({}, c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Http);
        EXPECT_NE(r.error().display().find("gzip"), std::string::npos) << r.error().display();
        if (c.kept_part) {
            EXPECT_EQ(read_file(part), content.substr(0, 5000));
            EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
        } else {
            EXPECT_FALSE(fs::exists(part));
        }

        server->clear_faults();
        server->clear_requests();
        auto again = download({}, c.options);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->sha256, sha(content));
        for (const auto& req : server->requests()) EXPECT_EQ(req.accept_encoding, "identity") << req.path;
    }
}

// A target that is never resumed: whatever lies beside it (a sidecar of the same file, a
// partial target) neither makes a range request nor is touched, and nothing is left beside
// the whole file. With tags kept, the same state resumes.
TEST_F(DownloadTest, WithoutKeptTagsTheSidecarIsNeitherReadNorWritten) {
    struct Case {
        const char* what;
        bool keep_tag;
        bool stale_sidecar;
        bool expect_range;
    };
    const Case cases[] = {{"no kept tags, a sidecar of the same file beside a partial target", false, true, false},
                          {"no kept tags, nothing beside the target", false, false, false},
                          {"kept tags, the same state resumes", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(part.parent_path());
        fs::create_directories(part.parent_path());
        write_file(part, content.substr(0, 1000));
        const fs::path sidecar = meta_sidecar_path(part);
        if (c.stale_sidecar) write_file(sidecar, etag());
        server->clear_requests();
        auto r = download({}, DownloadOptions{.hash = true, .keep_tag = c.keep_tag});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        EXPECT_EQ(r->resumed, c.expect_range);
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].range.has_value(), c.expect_range);
        if (c.keep_tag) {
            EXPECT_EQ(read_file(sidecar), etag());
        } else if (c.stale_sidecar) {
            EXPECT_EQ(read_file(sidecar), etag());  // left as it was, not rewritten
            EXPECT_LT(fs::last_write_time(sidecar), fs::last_write_time(part));
        } else {
            EXPECT_FALSE(fs::exists(sidecar));
        }
    }
}

namespace {

// Bytes [first, first + length) of a file read whole.
bool holds(const std::string& on_disk, const std::string& content, std::uint64_t first, std::uint64_t length) {
    return on_disk.size() >= first + length && on_disk.compare(first, length, content, first, length) == 0;
}

}  // namespace

// A record of kept pieces resumes over its holes alone, whatever its prefix: none at all, one
// shorter than a piece, or one of whole pieces; the kept bytes are never fetched again nor
// lost, and the holes' stale bytes are overwritten.
TEST_F(DownloadTest, KeptPiecesResumeOverTheirHolesFromAnyPrefix) {
    using download_detail::ByteRange;
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::uint64_t prefix;
        std::vector<ByteRange> ranges;
    };
    const Case cases[] = {
        {"empty prefix, one MiB further on", 0, {{MiB, MiB}}},
        {"empty prefix, two ranges, the last at the end", 0, {{100000, 300000}, {3 * MiB, content.size() - 3 * MiB}}},
        {"a prefix shorter than a piece", 1000, {{2 * MiB, MiB}}},
        {"a prefix of one MiB", MiB, {{2 * MiB, MiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stale bytes in the holes, the file's own in the prefix and the ranges.
        std::string on_disk(content.size(), 'x');
        std::uint64_t kept = c.prefix;
        on_disk.replace(0, c.prefix, content, 0, c.prefix);
        for (const auto& r : c.ranges) {
            on_disk.replace(r.first, r.length, content, r.first, r.length);
            kept += r.length;
        }
        write_file(part, on_disk);
        write_file(meta_sidecar_path(part), etag());
        ASSERT_TRUE(download_detail::write_kept_pieces(part, {etag(), content.size(), c.prefix, c.ranges}));
        EXPECT_EQ(resumable_length(part), kept);
        server->clear_requests();
        auto opts = in_pieces();
        opts.max_bytes = content.size();
        auto r = download({}, opts);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->resumed);
        EXPECT_EQ(r->resumed_from, kept);
        EXPECT_EQ(r->sha256, sha(content));
        EXPECT_EQ(read_file(part), content);
        EXPECT_FALSE(fs::exists(download_detail::pieces_sidecar_path(part)));
        EXPECT_EQ(read_file(meta_sidecar_path(part)), etag());
        EXPECT_EQ(reports.front(), (Report{kept, content.size()}));
        // Every request a range of a hole, together the holes exactly.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        for (const auto& req : server->requests()) {
            std::uint64_t first = 0, last = 0;
            ASSERT_EQ(std::sscanf(req.range.value_or("").c_str(), "bytes=%lu-%lu", &first, &last), 2);
            EXPECT_EQ(req.if_range, etag());
            asked.emplace_back(first, last + 1);
        }
        for (const auto& k : c.ranges) asked.emplace_back(k.first, k.first + k.length);
        if (c.prefix > 0) asked.emplace_back(0, c.prefix);
        std::sort(asked.begin(), asked.end());
        std::uint64_t next = 0;
        for (const auto& [first, end] : asked) {
            EXPECT_EQ(first, next);
            next = end;
        }
        EXPECT_EQ(next, content.size());
    }
}

// While the pieces arrive, the record beside the target names only bytes the target holds,
// and the tag stands beside it: a process that dies keeps what it wrote.
TEST_F(DownloadTest, ADownloadInPiecesRecordsWhatItWroteAsItGoes) {
    // Slow enough that several records are kept before the last piece lands.
    server->set_faults(Faults{.bytes_per_second = 100 * 1024});
    CancelToken token;
    auto opts = in_pieces();
    opts.max_bytes = content.size();
    std::optional<Result<DownloadOutcome>> first;
    std::thread running([&] { first = download(token, opts); });
    std::optional<download_detail::KeptPieces> seen;
    std::string on_disk;
    std::uint64_t named = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Read in this order, the record holds: the target only grows meanwhile.
        const auto tag = download_detail::read_stored_tag(meta_sidecar_path(part));
        seen = download_detail::read_kept_pieces(part);
        on_disk = read_file(part);
        if (tag && seen) {
            named = seen->prefix;
            for (const auto& r : seen->ranges) named += r.length;
            if (!seen->ranges.empty() && named >= 600000) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    token.cancel();
    running.join();
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->ranges.empty()) << "no record with ranges past the prefix in time";
    EXPECT_EQ(seen->tag, etag());
    EXPECT_EQ(seen->length, content.size());
    EXPECT_TRUE(holds(on_disk, content, 0, seen->prefix));
    for (const auto& r : seen->ranges) EXPECT_TRUE(holds(on_disk, content, r.first, r.length)) << r.first;
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().kind(), ErrorKind::Cancelled);

    // The cancellation's own record, then the rest.
    server->clear_faults();
    auto again = download({}, opts);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->resumed);
    EXPECT_GE(again->resumed_from, named);
    EXPECT_EQ(again->sha256, sha(content));
    EXPECT_EQ(read_file(part), content);
}
