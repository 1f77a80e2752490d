#include "install/fetchers.hpp"
#include "install/link.hpp"
#include "install/install_packaged.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "install/record.hpp"
#include "integration/package_fixture.hpp"
#include "log/log_capture.hpp"
#include "net/downloader.hpp"
#include "net/status_text.hpp"
#include "store/store.hpp"
#include "support/wait_until.hpp"
#include "upkeep/sweep.hpp"

namespace fs = std::filesystem;
using namespace qh;
using namespace qh::testing;

namespace {

class PackagedInstallTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        exe = bytes_of(300 * 1024, 1);
        shared = bytes_of(200 * 1024, 2);
        small = "small data";
        readme = "readme of 1.0.0";
        publish("1.0.0", {{"bin/game", exe}, {"data/shared.bin", shared}, {"data/small.txt", small}, {"readme.txt", readme}});
    }
    std::uint64_t size_of(const std::string& version) const {
        std::uint64_t n = 0;
        for (const auto& f : versions.at(version)) n += f.bytes.size();
        return n;
    }
    bool registered() {
        auto guard = lock_or_recover(cancels.mutex);
        return !cancels.tokens.empty();
    }

    std::string exe, shared, small, readme;
};

// `n` data files data/NNN.bin, the i-th of `size` + i bytes, from seeds `seed` on; a seed's
// bytes are kept only when `keep` accepts the lock file of their object.
std::vector<PkgFile> data_files(const fs::path& root, std::size_t n, std::size_t size, unsigned seed,
                                const std::function<bool(const fs::path&)>& keep) {
    std::vector<PkgFile> out;
    while (out.size() < n) {
        std::string bytes = bytes_of(size + out.size(), seed++);
        if (keep(store_hash_lock_path(root, sha_of(bytes))))
            out.push_back({fmt::format("data/{:03}.bin", out.size()), std::move(bytes)});
    }
    return out;
}

// Objects whose lock files differ from each other's and from those in `used`: the fetchers
// then take them strictly in manifest order.
std::vector<PkgFile> files_on_own_locks(const fs::path& root, std::size_t n, std::size_t size, unsigned seed,
                                        std::set<fs::path> used) {
    return data_files(root, n, size, seed, [&](const fs::path& lock) { return used.insert(lock).second; });
}

// The events without the ticks of the package manifest's arrival and of the link step, whose
// number depends on how long those take.
std::vector<Json> without_ticks(const std::vector<Json>& all) {
    std::vector<Json> out;
    for (const auto& e : all) {
        if (e["type"] == "fetching_manifest" && e["downloaded"] != 0) continue;
        if (e["type"] == "extracting" && e["file_index"] != 0 && e["file_index"] != e["total"]) continue;
        out.push_back(e);
    }
    return out;
}

TEST_F(PackagedInstallTest, FreshInstallLinksEveryFileAndRecordsThem) {
    EventLog ev;
    log::LogCapture capture("info");
    auto r = install(ev, "1.0.0");
    ASSERT_TRUE(r) << r.error().display();
    const std::uint64_t total = size_of("1.0.0");

    const auto all = without_ticks(ev.all());
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(all[0].dump(), R"({"type":"queued"})");
    EXPECT_EQ(all[1].dump(), R"({"type":"fetching_manifest","downloaded":0,"total":null})");
    EXPECT_EQ(all[2], (Json{{"type", "download_plan"}, {"cached", 0}, {"to_download", total}, {"total", total},
                            {"files_cached", 0}, {"files_total", 4}}));
    EXPECT_EQ(all[3], (Json{{"type", "downloading"}, {"downloaded", 0}, {"total", total}}));
    const std::vector<std::string> tail = {
        Json{{"type", "downloading"}, {"downloaded", total}, {"total", total}}.dump(),
        R"({"type":"extracting","file_index":0,"total":4})", R"({"type":"extracting","file_index":4,"total":4})",
        R"({"type":"finalizing"})", R"({"type":"done"})"};
    std::vector<std::string> last;
    for (std::size_t i = all.size() - tail.size(); i < all.size(); ++i) last.push_back(all[i].dump());
    EXPECT_EQ(last, tail);
    for (const auto& e : all) EXPECT_NE(e["type"], "verifying");

    EXPECT_EQ(capture.count(fmt::format("INFO quillhaven_launcher_lib::install::packaged: packaged install: dedup plan "
                                        "version=\"1.0.0\" total={} cached=0 to_fetch={} files_total=4 files_to_fetch=4",
                                        total, total)),
              1u);
    EXPECT_EQ(capture.count("packaged install complete version=\"1.0.0\""), 1u);

    for (const auto& f : versions["1.0.0"]) {
        EXPECT_EQ(read_file(installed("1.0.0", f.path)), f.bytes) << f.path;
        EXPECT_TRUE(fs::equivalent(installed("1.0.0", f.path), object(f.bytes))) << f.path;
        EXPECT_EQ(fs::hard_link_count(object(f.bytes)), 2u);
        EXPECT_FALSE(fs::exists(meta_sidecar_path(store_part_path(root, sha_of(f.bytes)))));
    }
    EXPECT_EQ(fs::status(installed("1.0.0", "bin/game")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_empty(root / "staging"));
    EXPECT_FALSE(registered());

    auto record = read_install_record(read_file(root / "versions/1.0.0/.install.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sha256, "packaged:4");
    EXPECT_EQ(record->source_url, server->base_url() + "1.0.0/package.json");
    EXPECT_EQ(record->client_exe, "bin/game");
    ASSERT_EQ(record->files.size(), 4u);
    EXPECT_EQ(record->files[1].path, "data/shared.bin");
    EXPECT_EQ(record->files[1].size_bytes, shared.size());
    EXPECT_EQ(record->files[1].sha256, sha_of(shared));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/1.0.0/package.json");
    for (const auto& q : requests) EXPECT_FALSE(q.range) << q.path;

    // Installed already: queued and done, nothing requested.
    server->clear_requests();
    EventLog again;
    ASSERT_TRUE(install(again, "1.0.0"));
    EXPECT_EQ(again.types(), (std::vector<std::string>{"queued", "done"}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(PackagedInstallTest, AVersionListedTwiceInstallsTheFirstAndSaysSo) {
    // A second 1.0.0 with another package manifest, listed after the first.
    publish("other", {{"bin/game", exe}, {"other.txt", "other build"}});
    Json m = Json::parse(read_file(root / "cache/manifest.json"));
    for (auto& v : m["versions"])
        if (v["version"] == "other") {
            v["version"] = "1.0.0";
            v["released_at"] = "2026-02-01T00:00:00Z";
        }
    write_file(root / "cache/manifest.json", m.dump());

    EventLog ev;
    log::LogCapture capture("info");
    auto r = install(ev, "1.0.0");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(capture.count("WARN quillhaven_launcher_lib::commands::install: version 1.0.0 is listed 2 times in the "
                            "manifest; installing the first, released 2026-01-01T00:00:00Z, package manifest "
                            "1.0.0/package.json version=\"1.0.0\""),
              1u)
        << fmt::format("{}", fmt::join(capture.lines(), "\n"));
    EXPECT_EQ(read_file(installed("1.0.0", "readme.txt")), readme);
    EXPECT_FALSE(fs::exists(installed("1.0.0", "other.txt")));
}

TEST_F(PackagedInstallTest, ASecondVersionFetchesOnlyTheObjectsNoVersionHasYet) {
    install_ok("1.0.0");
    const std::string readme2 = "readme of 2.0.0";
    publish("2.0.0", {{"bin/game", exe}, {"data/shared.bin", shared}, {"data/small.txt", small}, {"readme.txt", readme2}});
    server->clear_requests();
    EventLog ev;
    ASSERT_TRUE(install(ev, "2.0.0"));
    const std::uint64_t total = size_of("2.0.0");
    EXPECT_EQ(ev.of("download_plan").at(0),
              (Json{{"type", "download_plan"}, {"cached", total - readme2.size()}, {"to_download", readme2.size()},
                    {"total", total}, {"files_cached", 3}, {"files_total", 4}}));
    EXPECT_EQ(object_requests(), (std::map<std::string, std::size_t>{{object_path_of(readme2), 1}}));
    EXPECT_EQ(fs::hard_link_count(object(shared)), 3u);
    EXPECT_EQ(read_file(installed("2.0.0", "readme.txt")), readme2);
}

TEST_F(PackagedInstallTest, EveryObjectPresentFetchesOnlyThePackageManifest) {
    install_ok("1.0.0");
    fs::remove_all(version_dir(root, "1.0.0"));  // the objects stay in the store
    server->clear_requests();
    EventLog ev;
    ASSERT_TRUE(install(ev, "1.0.0"));
    const std::uint64_t total = size_of("1.0.0");
    EXPECT_EQ(ev.of("download_plan").at(0),
              (Json{{"type", "download_plan"}, {"cached", total}, {"to_download", 0}, {"total", total},
                    {"files_cached", 4}, {"files_total", 4}}));
    EXPECT_EQ(ev.of("downloading"), (std::vector<Json>{{{"type", "downloading"}, {"downloaded", total}, {"total", total}}}));
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].path, "/1.0.0/package.json");
}

TEST_F(PackagedInstallTest, RepeatedDigestIsFetchedOnceAndCountedTwice) {
    publish("3.0.0", {{"bin/game", exe}, {"a/copy1.bin", shared}, {"b/copy2.bin", shared}});
    EventLog ev;
    ASSERT_TRUE(install(ev, "3.0.0"));
    const std::uint64_t total = exe.size() + 2 * shared.size();
    EXPECT_EQ(ev.of("download_plan").at(0)["to_download"], total);
    EXPECT_EQ(ev.of("download_plan").at(0)["files_cached"], 0);
    EXPECT_EQ(ev.of("downloading").back(), (Json{{"type", "downloading"}, {"downloaded", total}, {"total", total}}));
    EXPECT_EQ(object_requests()[object_path_of(shared)], 1u);
    EXPECT_EQ(fs::hard_link_count(object(shared)), 3u);
}

TEST_F(PackagedInstallTest, StoreEntriesThatAreNoObjectAreFetchedAgain) {
    // One byte short, and a link to an outside file of the right size.
    write_file(object(shared), shared.substr(1));
    write_file(dir / "outside", std::string(small.size(), 'x'));
    fs::create_directories(object(small).parent_path());
    fs::create_symlink(dir / "outside", object(small));
    // The right size with other bytes counts as present and is linked unchanged.
    const std::string forged(readme.size(), '?');
    write_file(object(readme), forged);
    ASSERT_TRUE(mark_object_placed(object(readme)));  // as if placed so: metadata alone decides

    EventLog ev;
    ASSERT_TRUE(install(ev, "1.0.0"));
    const auto requests = object_requests();
    EXPECT_EQ(requests.count(object_path_of(shared)), 1u);
    EXPECT_EQ(requests.count(object_path_of(small)), 1u);
    EXPECT_EQ(requests.count(object_path_of(readme)), 0u);
    EXPECT_EQ(read_file(installed("1.0.0", "data/shared.bin")), shared);
    EXPECT_EQ(read_file(installed("1.0.0", "data/small.txt")), small);
    EXPECT_FALSE(fs::is_symlink(object(small)));
    EXPECT_EQ(read_file(dir / "outside"), std::string(small.size(), 'x'));
    EXPECT_EQ(read_file(installed("1.0.0", "readme.txt")), forged);
}

TEST_F(PackagedInstallTest, AShardFolderThatIsALinkIsNeverWrittenThrough) {
    const std::string sha = sha_of(small);
    struct Case {
        const char* name;
        bool forged_object;  // the link's folder holds a file of the object's name and size
    };
    const Case cases[] = {{"an empty folder", false}, {"a folder with a forged object", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store_dir(root));
        fs::remove_all(version_dir(root, "1.0.0"));
        const fs::path outside = dir / "elsewhere";
        fs::remove_all(outside);
        fs::create_directories(outside);
        if (c.forged_object) write_file(outside / sha, std::string(small.size(), '?'));
        fs::create_directories(store_dir(root));
        fs::create_directory_symlink(outside, store_dir(root) / sha.substr(0, 2));

        EventLog ev;
        ASSERT_TRUE(install(ev, "1.0.0"));
        const fs::path shard = store_dir(root) / sha.substr(0, 2);
        EXPECT_FALSE(fs::is_symlink(shard));
        EXPECT_EQ(read_file(object(small)), small);
        EXPECT_EQ(read_file(installed("1.0.0", "data/small.txt")), small);
        EXPECT_TRUE(fs::equivalent(installed("1.0.0", "data/small.txt"), object(small)));
        // Outside, nothing was written, linked or removed.
        EXPECT_EQ(entries(outside), c.forged_object ? std::vector<std::string>{sha} : std::vector<std::string>{});
        if (c.forged_object) {
            EXPECT_EQ(read_file(outside / sha), std::string(small.size(), '?'));
            EXPECT_EQ(fs::hard_link_count(outside / sha), 1u);
        }
    }
}

TEST_F(PackagedInstallTest, EachManifestCheckHasItsMessage) {
    const std::string sha = sha_of(exe);
    auto doc = [&](const std::string& version, const std::string& platform, const std::string& files, int schema = 1) {
        return fmt::format(R"({{"schema_version":{},"version":"{}","platform":"{}","files":{}}})", schema, version,
                           platform, files);
    };
    const std::string one = fmt::format(R"([{{"path":"bin/game","size_bytes":{},"sha256":"{}"}}])", exe.size(), sha);
    struct Case {
        std::string body;
        std::string message;  // exact, or a prefix when it ends in "..."
    };
    std::string upper = sha;
    upper[10] = 'A';
    // A large list whose entries are checked side by side: the first bad one in manifest order
    // is the answer, whichever stretch it lies in and whatever lies after it.
    auto many = [&](std::size_t n, std::size_t bad_sha, std::size_t bad_path) {
        std::string files = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) files += ',';
            files += fmt::format(R"(["{}f{}",1,"{}"])", i == bad_path ? "../" : "d/", i, i == bad_sha ? upper : sha);
        }
        return doc("1.0.0", "windows-x86_64", files + "]");
    };
    const Case cases[] = {
        {many(20000, 12001, 14000), "bad sha256 for d/f12001"},
        {many(20000, 17000, 5000), R"(file path "../f5000": contains '..' or other special component: ../f5000)"},
        {many(20000, 3, 19999), "bad sha256 for d/f3"},
        {doc("1.0.0", "windows-x86_64", one, 2), "package manifest schema_version 2 (need 1)"},
        {doc("1.0.0", "windows-x86_64", "[]"), "package manifest has no files"},
        {doc("1.0.0+build", "windows-x86_64", one), "package manifest version 1.0.0+build does not match requested 1.0.0"},
        {doc("1.0.0", "linux-x86_64", one),
         "package manifest platform linux-x86_64 does not match requested windows-x86_64"},
        {doc("1.0.0", "windows-x86_64", fmt::format(R"([["bin/Game",1,"{}"]])", upper)), "bad sha256 for bin/Game"},
        {doc("1.0.0", "windows-x86_64", fmt::format(R"([["..\\a",1,"{}"]])", sha)),
         R"(file path "..\\a": contains '..' or other special component: ..\a)"},
        {"", "package manifest: EOF while parsing a value at line 1 column 0"},
        {"<html>oops</html>", "package manifest: expected ..."},
        {doc("1.0.0", "windows-x86_64", "[5]"),
         "package manifest: invalid type: integer `5`, expected struct PackageFile at line 1 column ..."},
        {"42", "package manifest: invalid type: integer `42`, expected struct PackageManifest at line 1 column 2"},
        {doc("1.0.0", "windows-x86_64", one) + " x", "package manifest: trailing characters at line 1 column ..."},
        // Sizes whose sum wraps around 2^64 (a total of 18 bytes for two files of 2^63 + 9).
        {doc("1.0.0", "windows-x86_64", fmt::format(R"([["a",9223372036854775817,"{0}"],["b",9223372036854775817,"{0}"]])", sha)),
         "package manifest sizes add up to more than 2^64 - 1 bytes"},
        {doc("1.0.0", "windows-x86_64", fmt::format(R"([["a",18446744073709551615,"{0}"],["b",1,"{0}"]])", sha)),
         "package manifest sizes add up to more than 2^64 - 1 bytes"},
    };
    for (const auto& c : cases) {
        write_file(release() / "1.0.0" / "package.json", c.body);
        server->clear_requests();
        EventLog ev;
        auto r = install(ev, "1.0.0");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest) << c.body;
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(r.error().text().starts_with(c.message.substr(0, c.message.size() - 3))) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.message);
        }
        std::vector<std::string> types;
        for (const auto& e : without_ticks(ev.all())) types.push_back(e["type"]);
        EXPECT_EQ(types, (std::vector<std::string>{"queued", "fetching_manifest", "failed"}));
        EXPECT_TRUE(object_requests().empty());
        EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
        EXPECT_FALSE(registered());
    }
}

// An object that would take the store's disk under the writers' margin is refused before its
// first byte is asked for; with room, the same install goes through.
TEST_F(PackagedInstallTest, AnObjectThatCannotFitIsRefusedBeforeItIsFetched) {
    struct Case {
        const char* what;
        std::uint64_t above_margin;  // free bytes past the 1 GiB margin of a 100 GiB disk
        bool fits;
    };
    // Fewer bytes to spare than the smallest object (ten bytes) has: none fits, so none is
    // asked for, whichever fetcher comes first.
    const Case cases[] = {{"nine bytes to spare", 9, false}, {"room for every object", 64ull << 20, true}};
    for (const auto& c : cases) {
        server->clear_requests();
        InstallOptions options;
        options.disk_space = [&](const fs::path&) -> Result<DiskSpace> {
            return DiskSpace{(1ull << 30) + c.above_margin, 100ull << 30};
        };
        EventLog ev;
        auto r = install(ev, "1.0.0", options);
        if (c.fits) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().display();
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
        EXPECT_NE(r.error().text().find("not enough disk space to download"), std::string::npos) << r.error().text();
        EXPECT_TRUE(object_requests().empty()) << c.what;
        EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0"))) << c.what;
    }
}

// The record of a packaged install names its package manifest without the base URL's user
// info or a secret query value.
TEST_F(PackagedInstallTest, TheRecordKeepsThePackageManifestsUrlRedacted) {
    AppConfig cfg = default_app_config();
    const std::string base = server->base_url();
    const std::size_t host = base.find("://") + 3;
    cfg.manifest_base_url = base.substr(0, host) + "tester:S3cretPass@" + base.substr(host);
    ASSERT_TRUE(save_app_config(root, cfg));
    std::string cached = read_file(root / "cache/manifest.json");
    const std::string ref = R"("1.0.0/package.json")";
    ASSERT_NE(cached.find(ref), std::string::npos);
    cached.replace(cached.find(ref), ref.size(), R"("1.0.0/package.json?signature=S1gnature")");
    write_file(root / "cache/manifest.json", cached);

    install_ok("1.0.0");
    const std::string text = read_file(installed("1.0.0", ".install.json"));
    EXPECT_EQ(text.find("S3cretPass"), std::string::npos) << text;
    EXPECT_EQ(text.find("S1gnature"), std::string::npos) << text;
    auto loaded = load_install_record(root, "1.0.0");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record.source_url, base.substr(0, host) + "***@" + base.substr(host) + "1.0.0/package.json?signature=***");
}

TEST_F(PackagedInstallTest, PackageManifestIsHeldToItsLimitAndErrorStatusesFail) {
    const std::string body = read_file(release() / "1.0.0" / "package.json");
    EventLog big;
    InstallOptions small_limit;
    small_limit.max_package_manifest_bytes = body.size() - 1;
    auto r = install(big, "1.0.0", small_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest);
    EXPECT_EQ(r.error().text(), fmt::format("package manifest is larger than the limit of {} bytes", body.size() - 1));

    // Without a length the body is cut off as it arrives.
    server->set_faults(Faults{.path_contains = "package.json", .chunked = true});
    EventLog chunked;
    r = install(chunked, "1.0.0", small_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest);
    server->clear_faults();

    small_limit.max_package_manifest_bytes = body.size();
    EventLog fits;
    ASSERT_TRUE(install(fits, "1.0.0", small_limit));

    fs::remove(release() / "2.0.0" / "package.json");
    publish("2.0.0", {{"bin/game", exe}});
    fs::remove(release() / "2.0.0" / "package.json");
    EventLog missing;
    r = install(missing, "2.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_NE(r.error().display().find("404"), std::string::npos);
}

TEST_F(PackagedInstallTest, AMissingObjectKeepsTheObjectsFetchedBeforeIt) {
    fs::remove(release() / "store" / sha_of(shared).substr(0, 2) / sha_of(shared));
    EventLog ev;
    auto r = install(ev, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(ev.all().back(), (Json{{"type", "failed"}, {"reason", r.error().display()}}));
    EXPECT_FALSE(fs::exists(object(shared)));
    // Fetched side by side, the others may have arrived or been stopped, but what arrived is
    // whole (the failure stopping the others is checked below, with more objects).
    std::map<std::string, std::size_t> still_missing;
    for (const std::string* bytes : {&exe, &small, &readme}) {
        if (fs::exists(object(*bytes))) {
            EXPECT_EQ(read_file(object(*bytes)), *bytes);
        } else {
            still_missing[object_path_of(*bytes)] = 1;
        }
    }
    EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));

    // Once the server has it, only what is still missing is fetched.
    write_file(release() / "store" / sha_of(shared).substr(0, 2) / sha_of(shared), shared);
    still_missing[object_path_of(shared)] = 1;
    server->clear_requests();
    EventLog retry;
    ASSERT_TRUE(install(retry, "1.0.0"));
    EXPECT_EQ(object_requests(), still_missing);
}

// The objects go several at a time over kept connections, never over more than one connection
// per fetcher nor with more fetchers than objects, and the progress still counts each object
// once, in order. Against a server that takes a while to answer each request, more fetchers
// start than the first few; against one that answers at once, the first few stay alone.
TEST_F(PackagedInstallTest, ManyObjectsAreFetchedSideBySideOverKeptConnections) {
    struct Case {
        const char* what;
        std::size_t objects;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds interval;
        bool event_per_object;
    };
    using std::chrono::milliseconds;
    const milliseconds slow = kSlowAnswer + milliseconds(25);
    const Case cases[] = {
        {"slow answers, more objects than fetchers, every counted object reported", 2 * kObjectFetchers + 9, slow,
         milliseconds(0), true},
        {"slow answers, fewer objects than fetchers, reports held to the interval", kObjectFetchers / 2, slow,
         milliseconds(200), false},
        {"quick answers", 2 * kObjectFetchers + 9, milliseconds(0), milliseconds(0), true}};
    unsigned release = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->set_request_delay(c.delay);
        std::vector<PkgFile> files = {{"bin/game", exe}};
        for (std::size_t i = 1; i < c.objects; ++i)
            files.push_back({fmt::format("data/{:03}.bin", i), bytes_of(1000 + 397 * i, 100 + static_cast<unsigned>(i))});
        const std::string version = fmt::format("6.0.{}", release++);
        publish(version, files);
        std::uint64_t total = 0;
        std::multiset<std::uint64_t> sizes;
        for (const auto& f : files) {
            total += f.bytes.size();
            sizes.insert(f.bytes.size());
        }
        fs::remove_all(root / "store");
        server->clear_requests();
        InstallOptions options;
        options.progress_interval = c.interval;
        EventLog ev;
        auto r = install(ev, version, options);
        ASSERT_TRUE(r) << r.error().display();

        for (const auto& f : files) EXPECT_EQ(read_file(installed(version, f.path)), f.bytes) << f.path;
        EXPECT_EQ(object_requests().size(), files.size());
        for (const auto& [path, n] : object_requests()) EXPECT_EQ(n, 1u) << path;
        const std::size_t fetchers = std::min<std::size_t>(c.delay.count() > 0 ? kObjectFetchers : kFirstFetchers, files.size());
        EXPECT_GT(server->most_requests_at_once(), 1u);
        EXPECT_LE(server->most_requests_at_once(), fetchers);
        // The package manifest's own connection, and at most one per fetcher; connections kept
        // from the case before are used again.
        EXPECT_LE(server->connections(), fetchers + 1);
        if (c.delay.count() > 0) {
            EXPECT_GT(server->most_requests_at_once(), kFirstFetchers);
        }

        const auto downloading = ev.of("downloading");
        ASSERT_GE(downloading.size(), 2u);
        EXPECT_EQ(downloading.front(), (Json{{"type", "downloading"}, {"downloaded", 0}, {"total", total}}));
        EXPECT_EQ(downloading.back(), (Json{{"type", "downloading"}, {"downloaded", total}, {"total", total}}));
        std::multiset<std::uint64_t> steps;
        for (std::size_t i = 1; i < downloading.size(); ++i) {
            const std::uint64_t before = downloading[i - 1]["downloaded"], now = downloading[i]["downloaded"];
            EXPECT_GT(now, before) << "event " << i;
            EXPECT_EQ(downloading[i]["total"], total);
            steps.insert(now - before);
        }
        if (c.event_per_object) {
            EXPECT_EQ(steps, sizes);
        }
        const std::size_t n = files.size();
        const std::vector<std::string> tail = {fmt::format(R"({{"type":"extracting","file_index":0,"total":{}}})", n),
                                               fmt::format(R"({{"type":"extracting","file_index":{},"total":{}}})", n, n),
                                               R"({"type":"finalizing"})", R"({"type":"done"})"};
        if (c.interval.count() == 0) {
            // Unthrottled, the manifest's last chunk and each placed entry short of the last are heard.
            const auto manifest = ev.of("fetching_manifest");
            ASSERT_GE(manifest.size(), 2u);
            EXPECT_EQ(manifest.back()["downloaded"], fs::file_size(this->release() / version / "package.json"));
            std::size_t ticks = 0;
            for (const auto& e : ev.of("extracting")) {
                EXPECT_LE(e["file_index"].get<std::size_t>(), n);
                if (e["file_index"] != 0 && e["file_index"] != n) ++ticks;
            }
            EXPECT_GT(ticks, 0u);
        }
        const auto all = without_ticks(ev.all());
        ASSERT_GT(all.size(), tail.size() + 3);
        EXPECT_EQ(all[0].dump(), R"({"type":"queued"})");
        EXPECT_EQ(all[1]["type"], "fetching_manifest");
        EXPECT_EQ(all[2]["type"], "download_plan");
        for (std::size_t i = 3; i < all.size() - tail.size(); ++i) EXPECT_EQ(all[i]["type"], "downloading") << i;
        for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(all[all.size() - tail.size() + i].dump(), tail[i]);
    }
}

// The package manifest comes from the same server as the objects: a clearly slow answer to it
// starts every fetcher at once, any other only the first few. The objects' own heads come at once
// and their bodies take a while, so the first few alone never ask for more.
TEST_F(PackagedInstallTest, TheFetcherCountIsDecidedFromThePackageManifestsAnswer) {
    struct Case {
        const char* what;
        std::chrono::milliseconds manifest_delay;
        std::size_t most_at_once;  // at least this many in flight at once (when above the first few)
        std::size_t at_most;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"slow package manifest", kSlowManifestAnswer + milliseconds(15), kFirstFetchers + 1, kObjectFetchers},
        {"package manifest slow as an object's answer, one sample only", kSlowAnswer, 2, kFirstFetchers},
        {"quick package manifest", milliseconds(0), 2, kFirstFetchers}};
    // The wait the install measured for the manifest's answer, when it judged it slow.
    auto judged_slow_after = [](const log::LogCapture& capture) -> std::optional<long> {
        for (const auto& line : capture.lines()) {
            if (line.find("the package manifest's answer was slow") == std::string::npos) continue;
            const auto at = line.find("wait_ms=");
            return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 8);
        }
        return std::nullopt;
    };
    auto objects_judged_slow = [](const log::LogCapture& capture) {
        for (const auto& line : capture.lines())
            if (line.find("answers are slow, more fetchers") != std::string::npos) return true;
        return false;
    };
    unsigned release = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PkgFile> files = {{"bin/game", exe}};
        for (std::size_t i = 1; i < kObjectFetchers + 8; ++i)
            files.push_back({fmt::format("data/{:03}.bin", i), bytes_of(3000 + 11 * i, 500 + static_cast<unsigned>(i))});
        // A busy machine can hold a quick answer up past the mark itself; that run shows
        // nothing of this case and is tried again (a slow judgement of a quick wait fails).
        const bool meant_quick = c.manifest_delay < kSlowManifestAnswer;
        constexpr int kTries = 5;
        for (int attempt = 1;; ++attempt) {
            const std::string version = fmt::format("6.2.{}", release++);
            publish(version, files);
            fs::remove_all(root / "store");
            server->set_request_delay(c.manifest_delay, "package.json");
            server->set_faults(Faults{.path_contains = "/store/", .stall_after = 1000, .stall_seconds = 0.15});
            server->clear_requests();
            EventLog ev;
            log::LogCapture capture("debug");
            auto r = install(ev, version);
            ASSERT_TRUE(r) << r.error().display();
            const auto slow_after = judged_slow_after(capture);
            if (meant_quick && slow_after) {
                ASSERT_GE(*slow_after, kSlowManifestAnswer.count()) << "a quick answer was judged slow";
                ASSERT_LT(attempt, kTries) << "every answer was held up past " << kSlowManifestAnswer.count() << " ms";
                continue;
            }
            // The same for the first objects' answers, whose median a busy machine can hold up
            // past kSlowAnswer: then more fetchers start, rightly for what was measured.
            if (c.at_most == kFirstFetchers && objects_judged_slow(capture)) {
                ASSERT_LT(attempt, kTries) << "the first objects' answers were held up past " << kSlowAnswer.count()
                                           << " ms in every run";
                continue;
            }
            for (const auto& f : files) EXPECT_EQ(read_file(installed(version, f.path)), f.bytes) << f.path;
            EXPECT_EQ(object_requests().size(), files.size());
            EXPECT_GE(server->most_requests_at_once(), c.most_at_once);
            EXPECT_LE(server->most_requests_at_once(), c.at_most);
            EXPECT_LE(server->connections(), c.at_most + 1);
            break;
        }
    }
}

// Objects whose locks share a file are fetched side by side by one install, each once (the
// install takes the file once for all its fetchers); while another holder (a repair, another
// install) has the file, none of them is fetched.
TEST_F(PackagedInstallTest, ObjectsThatShareALockFileWaitForItsOtherHolderThenGoSideBySide) {
    const fs::path lock = store_hash_lock_path(root, sha_of(exe));
    std::vector<PkgFile> files = {{"bin/game", exe}};
    for (auto& f : data_files(root, 5, 2000, 1, [&](const fs::path& l) { return l == lock; })) files.push_back(std::move(f));
    publish("6.1.0", files);
    // Each answer stays open a while, so that objects fetched side by side overlap.
    server->set_faults(Faults{.path_contains = "/store/", .stall_after = 100, .stall_seconds = 0.2});
    server->clear_requests();
    auto held = lock_file_exclusive(lock);
    ASSERT_TRUE(held);
    EventLog ev;
    auto running = std::async(std::launch::async, [&] { return install(ev, "6.1.0"); });
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_TRUE(object_requests().empty()) << "fetched while another holder had the lock";
    release_lock_file(std::move(*held));
    ASSERT_TRUE(running.get());
    for (const auto& f : files) EXPECT_EQ(read_file(installed("6.1.0", f.path)), f.bytes) << f.path;
    const auto fetched = object_requests();
    EXPECT_EQ(fetched.size(), files.size());
    for (const auto& [path, n] : fetched) EXPECT_EQ(n, 1u) << path;
    EXPECT_GT(server->most_requests_at_once(), 1u);
    EXPECT_EQ(ev.of("downloading").back()["downloaded"], ev.of("download_plan").at(0)["total"]);
}

// The first failure is the install's error, as when objects went one at a time; it stops the
// transfers in flight (a stalled one too) instead of waiting for them, the objects fetched
// before it stay, and every object that did arrive is whole.
TEST_F(PackagedInstallTest, AFailingObjectStopsTheOtherTransfers) {
    std::vector<PkgFile> files = {{"bin/game", exe}};
    for (auto& f : files_on_own_locks(root, kObjectFetchers + 12, 5000, 200, {store_hash_lock_path(root, sha_of(exe))}))
        files.push_back(std::move(f));
    publish("7.0.0", files);
    // A fetcher asks for an entry past the first kObjectFetchers only once its last object
    // is in the store, so this many objects were fetched before the failing request went out.
    const std::size_t gone_at = kObjectFetchers + 4;
    const std::size_t fetched_before = gone_at - kObjectFetchers + 1;
    const std::string& gone = files[gone_at].bytes;
    fs::remove(release() / "store" / sha_of(gone).substr(0, 2) / sha_of(gone));
    server->set_faults(Faults{.path_contains = sha_of(exe), .stall_after = 1000, .stall_seconds = 60});
    // The failing request waits for an earlier answer and then its own delay, so the stall of
    // the first object has long begun when the failure comes.
    server->set_request_delay(std::chrono::milliseconds(200));

    EventLog ev;
    auto running = std::async(std::launch::async, [&] { return install(ev, "7.0.0"); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stalled transfer was waited for";
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().text(), http_status_error_text(404, url(object_path_of(gone).substr(1))));
    const auto all = ev.all();
    EXPECT_EQ(all.back(), (Json{{"type", "failed"}, {"reason", r.error().display()}}));
    for (const auto& e : all) EXPECT_NE(e["type"], "extracting");

    EXPECT_FALSE(fs::exists(object(exe)));
    EXPECT_TRUE(fs::exists(store_part_path(root, sha_of(exe))));
    EXPECT_FALSE(fs::exists(object(gone)));
    std::size_t present = 0;
    for (const auto& f : files) {
        if (!fs::exists(object(f.bytes))) continue;
        ++present;
        EXPECT_EQ(read_file(object(f.bytes)), f.bytes) << f.path;
    }
    EXPECT_GE(present, fetched_before);
    EXPECT_FALSE(fs::exists(version_dir(root, "7.0.0")));
    EXPECT_FALSE(registered());
}

TEST_F(PackagedInstallTest, CancelDuringAnObjectKeepsItsPartWhichIsNeverResumed) {
    // The download hands its bytes to the part a block at a time, so a part that shows bytes
    // has had a first block; the object is large enough for one before its stall. The cancel
    // is seen at the next chunk, before the stall or after it: the object is unfinished then.
    const std::string big = bytes_of(4 << 20, 9);
    constexpr std::uint64_t kBeforeStall = 3 << 20;
    publish("1.1.0", {{"bin/game", big}});
    server->set_faults(Faults{.path_contains = sha_of(big), .times = 1, .stall_after = kBeforeStall, .stall_seconds = 3});
    const fs::path part = store_part_path(root, sha_of(big));
    EventLog ev;
    auto running = std::async(std::launch::async, [&] { return install(ev, "1.1.0"); });
    auto written = [&] {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        return !ec && size > 0;
    };
    ASSERT_TRUE(qh::testing::wait_until(written, std::chrono::seconds(20))) << "no bytes reached the part";
    cancel_install(cancels, "1.1.0");
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    for (const auto& e : ev.all()) EXPECT_NE(e["type"], "failed");
    ASSERT_TRUE(fs::exists(part));
    // What was taken in before the cancel, a prefix of the object.
    const std::string kept = read_file(part);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LE(kept.size(), kBeforeStall);
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    // Never resumed, so no entity tag was put beside it.
    EXPECT_FALSE(fs::exists(meta_sidecar_path(part)));
    EXPECT_TRUE(fs::is_empty(root / "staging"));

    server->clear_requests();
    EventLog retry;
    ASSERT_TRUE(install(retry, "1.1.0"));
    for (const auto& q : server->requests()) EXPECT_FALSE(q.range) << q.path;
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_file(installed("1.1.0", "bin/game")), big);
}

TEST_F(PackagedInstallTest, ConcurrentInstallsSharingAnObjectFetchItOnce) {
    // More installs than the blocking pool keeps threads for, all waiting on the object that
    // the first of them is still fetching: none may hold up the one that fetches.
    const int n = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
    for (int i = 0; i < n; ++i) {
        const std::string v = fmt::format("5.0.{}", i);
        publish(v, {{"bin/game", exe}, {"own.txt", "own file of " + v}});
    }
    server->set_faults(Faults{.path_contains = sha_of(exe), .times = 1, .stall_after = 1000, .stall_seconds = 1.0});
    server->clear_requests();
    std::vector<std::future<Status>> runs;
    std::vector<EventLog> logs(n);
    for (int i = 0; i < n; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return install(logs[i], fmt::format("5.0.{}", i)); }));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
        auto r = runs[i].get();
        ASSERT_TRUE(r) << i << ": " << r.error().display();
    }
    EXPECT_EQ(object_requests()[object_path_of(exe)], 1u);
    EXPECT_EQ(fs::hard_link_count(object(exe)), static_cast<std::uintmax_t>(n) + 1);
}

TEST_F(PackagedInstallTest, ObjectsFollowTheStallRuleNotTheTotalTimeOut) {
    HttpClient::Options quick;
    quick.total_timeout = std::chrono::milliseconds(500);
    auto impatient = HttpClient::build(quick);
    ASSERT_TRUE(impatient);
    server->set_faults(Faults{.path_contains = sha_of(exe), .times = 1, .stall_after = 1000, .stall_seconds = 1.0});
    EventLog ev;
    auto r = install_version(root, **impatient, cancels, data_size, "1.0.0", ev.sink());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_file(installed("1.0.0", "bin/game")), exe);
}

TEST_F(PackagedInstallTest, AMissingClientRemovesTheStagingFolder) {
    client_exe = "bin/absent";
    write_cached_manifest();
    EventLog ev;
    auto r = install(ev, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::MissingClientExe);
    EXPECT_TRUE(fs::is_empty(root / "staging"));
    EXPECT_FALSE(fs::exists(version_dir(root, "1.0.0")));
    EXPECT_TRUE(fs::exists(object(exe)));  // fetched objects stay for the next attempt
}

TEST(LinkStagingFiles, FirstFailureEndsTheJob) {
    TempDir dir;
    const fs::path root = dir / "data";
    const std::string a(64, 'a'), b(64, 'b');
    write_file(store_object_path(root, a), "A");
    const std::vector<PackageFile> files{{"x/one", 1, a}, {"x/two", 1, b}, {"x/three", 1, a}};
    auto r = link_staging_files(LinkJob{files, root, dir / "staging"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(fs::exists(dir / "staging/x/one"));
    EXPECT_FALSE(fs::exists(dir / "staging/x/three"));
}

// A version large enough to link side by side gives the outcome of linking in order: every
// file in place, the earliest failure in manifest order as the answer, and entries that meet
// (one path twice, a file where another entry needs a folder) placed as in order.
TEST(LinkStagingFiles, ALargeVersionLinksSideBySideWithTheInOrderOutcome) {
    const std::string a(64, 'a'), b(64, 'b'), missing(64, 'c');
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::string>> overrides;  // index -> (path or object) change
        std::optional<std::size_t> failing;                          // index the error names
    };
    const std::vector<Case> cases = {
        {"all present", {}, std::nullopt},
        {"two missing objects: the earlier is named", {{2900, "obj"}, {1700, "obj"}}, 1700},
        {"one path twice: the later entry's object stays", {{2999, "dup"}}, std::nullopt},
        {"one path twice, written apart: the later entry's object stays", {{2997, "dup-apart"}}, std::nullopt},
        {"a file where a folder is needed", {{2998, "file-at-folder"}}, 2998},
        {"a file where a folder is needed, written apart", {{2996, "file-at-folder-apart"}}, 2996},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = dir / "data";
        write_file(store_object_path(root, a), "A");
        write_file(store_object_path(root, b), "B");
        std::vector<PackageFile> files;
        for (std::size_t i = 0; i < 3000; ++i)
            files.push_back({fmt::format("d{}/e{}/f{}.bin", i % 7, i % 13, i), 1, i % 2 ? a : b});
        for (const auto& [i, how] : c.overrides) {
            if (how == "obj") files[i].sha256 = missing;
            if (how == "dup") files[i] = {files[0].path, 1, a};
            if (how == "dup-apart") files[i] = {".\\" + files[0].path + "/.", 1, a};
            if (how == "file-at-folder") files[i] = {"d0/e0", 1, a};
            if (how == "file-at-folder-apart") files[i] = {"d0\\e0", 1, a};
        }
        auto r = link_staging_files(LinkJob{files, root, dir / "staging"});
        if (!c.failing) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().display();
            const bool dup = c.overrides.size() == 1 && c.overrides[0].second.starts_with("dup");
            if (dup) {
                EXPECT_EQ(read_file(dir / "staging" / files[0].path), "A") << c.what;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (dup && (i == 0 || i == c.overrides[0].first)) continue;
                ASSERT_EQ(read_file(dir / "staging" / files[i].path), files[i].sha256 == a ? "A" : "B")
                    << c.what << ": " << files[i].path;
            }
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text().find(files[*c.failing].path), std::string::npos)
            << c.what << ": " << r.error().text();
        for (std::size_t i = 0; i < *c.failing; ++i)
            ASSERT_TRUE(fs::exists(dir / "staging" / files[i].path)) << c.what << ": " << files[i].path;
    }
}

}  // namespace

namespace {

// An object is held to its size_bytes: a larger answer leaves neither object nor part, and
// the objects fetched before it stay.
TEST_F(PackagedInstallTest, AnObjectLargerThanItsSizeIsRefusedAndNothingOfItIsKept) {
    struct Case {
        const char* what;
        Faults faults;
    };
    const Case cases[] = {
        {"1 TiB Content-Length", Faults{.path_contains = sha_of(shared), .content_length = 1ULL << 40}},
        {"endless body", Faults{.path_contains = sha_of(shared), .endless = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->set_faults(c.faults);
        EventLog ev;
        auto r = install(ev, "1.0.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::IntegrityFailed) << r.error().display();
        EXPECT_FALSE(fs::exists(object(shared)));
        EXPECT_FALSE(fs::exists(store_part_path(root, sha_of(shared))));
        EXPECT_FALSE(fs::exists(meta_sidecar_path(store_part_path(root, sha_of(shared)))));
        // Fetched beside it, the client is in the store whole or not at all.
        if (fs::exists(object(exe))) {
            EXPECT_EQ(read_file(object(exe)), exe);
        }
    }
    server->clear_faults();
    install_ok("1.0.0");
    EXPECT_EQ(read_file(installed("1.0.0", "data/shared.bin")), shared);
}

}  // namespace

namespace {

// What an install fetched before it failed or was stopped is still there after a restart's
// sweep, and the retry fetches only the rest.
TEST_F(PackagedInstallTest, ARestartKeepsTheObjectsAnInterruptedInstallFetched) {
    // The failing object comes after twenty more than there are fetchers, and as many after it.
    const unsigned failing = kObjectFetchers + 20;
    auto files = files_on_own_locks(root, 2 * failing + 1, 1024, 100, {store_hash_lock_path(root, sha_of(exe))});
    files.push_back({"bin/game", exe});
    publish("2.0.0", files);
    // It is asked for only once all but kObjectFetchers - 1 of the objects before it are in
    // the store, linked by no version; others may be in too.
    server->set_faults(Faults{.path_contains = sha_of(files[failing].bytes), .times = 1, .status_500 = true});
    EventLog ev;
    ASSERT_FALSE(install(ev, "2.0.0"));
    std::set<unsigned> kept;
    for (unsigned i = 0; i < files.size(); ++i)
        if (fs::exists(object(files[i].bytes))) kept.insert(i);
    EXPECT_EQ(kept.count(failing), 0u);
    EXPECT_GE(std::count_if(kept.begin(), kept.end(), [&](unsigned i) { return i < failing; }), failing - (kObjectFetchers - 1));

    run_startup_sweep(root);
    for (unsigned i : kept) EXPECT_TRUE(fs::exists(object(files[i].bytes))) << i;

    server->clear_requests();
    install_ok("2.0.0");
    const auto fetched = object_requests();
    for (unsigned i = 0; i < files.size(); ++i)
        EXPECT_EQ(fetched.count(object_path_of(files[i].bytes)), kept.count(i) ? 0u : 1u) << i;
}

}  // namespace

namespace {

// A game writing into its own file writes into the shared object: the next install that
// shares it hashes it again, fetches it again when its bytes changed, and links the digest's bytes.
TEST_F(PackagedInstallTest, AnObjectWrittenThroughAVersionIsCheckedBeforeItIsLinkedAgain) {
    struct Case {
        const char* what;
        bool same_bytes;  // rewritten with what it held
        std::size_t fetches;
    };
    const Case cases[] = {{"changed bytes", false, 1}, {"the same bytes again", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* v : {"1.0.0", "2.0.0"}) fs::remove_all(version_dir(root, v));
        fs::remove_all(store_dir(root));
        fs::create_directories(store_dir(root));
        install_ok("1.0.0");
        std::string written = shared;
        if (!c.same_bytes) written[1000] = static_cast<char>(written[1000] ^ 0x5A);
        {
            std::ofstream out(installed("1.0.0", "data/shared.bin"), std::ios::binary | std::ios::in | std::ios::out);
            out.write(written.data(), static_cast<std::streamsize>(written.size()));
        }
        ASSERT_TRUE(read_file(object(shared)) == written);  // the same file

        publish("2.0.0", {{"bin/game", exe}, {"data/shared.bin", shared}});
        server->clear_requests();
        install_ok("2.0.0");
        EXPECT_TRUE(read_file(installed("2.0.0", "data/shared.bin")) == shared);
        EXPECT_EQ(object_requests()[object_path_of(shared)], c.fetches);
        EXPECT_EQ(object_requests().count(object_path_of(exe)), 0u);
        EXPECT_EQ(store_object_state(root, sha_of(shared), shared.size()), ObjectState::Placed);
    }
}

// Linking takes the object's lock, as its fetch does: a repair clearing and fetching the object
// again is waited for, by a small version linked in order and by a large one linked side by
// side, and a link that still fails names the file and the object.
TEST_F(PackagedInstallTest, TheLinkStepWaitsForTheObjectsLockAndNamesWhatItCannotPlace) {
    install_ok("1.0.0");
    const std::string sha = sha_of(shared);
    for (std::size_t files : {1u, 3000u}) {
        SCOPED_TRACE(files);
        const fs::path staging = dir / fmt::format("staging-test-{}", files);
        std::vector<PackageFile> entries{{"data/shared.bin", shared.size(), sha}};
        for (std::size_t i = 1; i < files; ++i) entries.push_back({fmt::format("data/{}/{}.bin", i % 50, i), shared.size(), sha});
        const LinkJob job{entries, root, staging};

        auto held = lock_file_exclusive(store_hash_lock_path(root, sha));
        ASSERT_TRUE(held);
        auto linking = std::async(std::launch::async, [&] { return link_staging_files(job); });
        fs::remove(object(shared));  // the repair clears the way...
        EXPECT_EQ(linking.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        write_file(object(shared), shared);  // ...and places the object again
        release_lock_file(std::move(*held));
        auto linked = linking.get();
        ASSERT_TRUE(linked) << linked.error().display();
        for (const auto& f : entries) ASSERT_TRUE(read_file(staging / f.path) == shared) << f.path;

        fs::remove(object(shared));
        auto missing = link_staging_files(LinkJob{entries, root, dir / fmt::format("staging-missing-{}", files)});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
        EXPECT_NE(missing.error().display().find("data/shared.bin"), std::string::npos) << missing.error().display();
        EXPECT_NE(missing.error().display().find(sha), std::string::npos) << missing.error().display();
        write_file(object(shared), shared);
    }
}

}  // namespace
