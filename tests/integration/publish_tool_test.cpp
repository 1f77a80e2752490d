// quillhaven-publish against the launcher: a build (with a Windows program made by mingw here)
// published as zip, 7z and packaged, and archives made by other tools published as they stand,
// served by Debian's nginx, installed and verified by the launcher; and everything the tool
// refuses, each refusal leaving the release folder byte for byte as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "data/app_config.hpp"
#include "data/data_size.hpp"
#include "data/paths.hpp"
#include "install/install_version.hpp"
#include "integration/package_fixture.hpp"
#include "net/http.hpp"
#include "nginx/nginx_server.hpp"
#include "release/manifest_cache.hpp"
#include "support/event_log.hpp"
#include "support/test_dir.hpp"
#include "support/wine.hpp"
#include "unit/archive/zip_builder.hpp"
#include "upkeep/verify.hpp"

// Runs the publishing tool as a child process on builds made on the spot, then judges it by its
// exit status, its output and the release folder it leaves. Accepted releases go on through nginx
// and the launcher's own fetch, install and verify calls, and the installed files are compared
// with the build they came from. Refused inputs are compared through snapshots of the release
// folder. The fixture holds one temporary folder per test for the data root, the builds and the
// release, and the tests edit its argument list by position, so the order of that list matters.
extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;
using qh::testing::bytes_of;
using qh::testing::read_file;
using qh::testing::sha_of;
using qh::testing::write_file;
using Json = nlohmann::ordered_json;

const std::string kTool = std::string(QH_BIN_DIR) + "/quillhaven-publish";

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool to its end and collects what it printed. Output goes to two files in `scratch`
// rather than pipes, so a long message cannot fill a pipe and stall the child. `scratch` must
// exist already, and a later run with the same folder overwrites both files.
ToolRun publish(const fs::path& scratch, const std::vector<std::string>& args) {
    const fs::path out = scratch / "publish.out", err = scratch / "publish.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> store = {kTool};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `store`, so `store` must not grow or change from here
    // until the spawn. posix_spawn also needs the closing null pointer to find the end of the
    // list.
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ToolRun r;
    EXPECT_EQ(::posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is moved past 128, so signal 11 gives 139 and a crash can't pass for the
    // refusal statuses 1 and 2 that the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Every entry below `dir` without following links: its kind and its bytes (or link target).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A folder that does not exist gives an empty map, the same as an empty folder, so a caller
    // that compares snapshots should first check that it has something to compare.
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const auto st = it->symlink_status();
        // Links are tested first and recorded by target. The prefixes keep kinds apart: an empty
        // file becomes "file " and a folder "folder", so one replaced by the other shows up.
        // Permissions and times are not recorded.
        if (fs::is_symlink(st)) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "folder";
        else out[rel] = "file " + read_file(it->path());
    }
    return out;
}

// ROLE is left for the compiler's command line to define, so one source gives two programs with
// different bytes, which later count as two separate objects in the store.
constexpr const char* kProgram = R"(#include <stdio.h>
int main(int argc, char** argv) {
    printf("Quillhaven %s with %d arguments\n", ROLE, argc - 1);
    return 0;
}
)";

class PublishToolTest : public ::testing::Test {
protected:
    // Prepares the data root and compiles both programs once per test; make_build then only copies
    // them. If a compile fails, the assertion ends SetUp and googletest does not run the test
    // body.
    void SetUp() override {
        root = dir.path() / "data";
        qh::testing::make_data_root(root);
        // The single quotes are for a shell and the double quotes inside them reach the compiler:
        // '-DROLE="client"' makes ROLE a string literal that printf can take.
        for (const auto& [role, exe] : {std::pair{"client", "Quillhaven.exe"}, std::pair{"server", "QuillhavenServer.exe"}})
            ASSERT_TRUE(qh::testing::build_windows_program(dir / exe, kProgram, std::string("'-DROLE=\"") + role + "\"'"));
    }

    // A build as a studio's looks: its Windows programs, a pack that spans several of the
    // zip writer's chunks, an empty file, two files of the same bytes, a non-ASCII name and
    // an empty folder.
    fs::path make_build(const std::string& name) {
        // `name` may contain folders, as in "case-1/build"; the parents are created along the way,
        // and the refusal test relies on that for its scratch folder.
        const fs::path b = dir.path() / name;
        fs::create_directories(b / "windows-x86_64");
        fs::copy_file(dir.path() / "Quillhaven.exe", b / "windows-x86_64/Quillhaven.exe");
        fs::copy_file(dir.path() / "QuillhavenServer.exe", b / "windows-x86_64/QuillhavenServer.exe");
        std::string pack = bytes_of(9u << 20, 3);
        // Overwrites the first half of each 8192-byte block with one letter, so the pack has parts
        // that compress well between parts left as bytes_of made them. 9 MiB is a whole number of
        // blocks (1152), so the fill never runs past the end.
        for (std::size_t i = 0; i < pack.size(); i += 8192) std::fill_n(pack.begin() + i, 4096, 'q');
        write_file(b / "Data/Paks/pack-00.pak", pack);
        write_file(b / "Data/empty.cfg", "");
        write_file(b / "Data/Maps/harbor.map", bytes_of(70000, 9));
        // Same size and seed as harbor.map, so the bytes are equal. The build therefore has seven
        // files but six distinct contents, the counts checked on the package manifest.
        write_file(b / "Data/Maps/harbor-copy.map", bytes_of(70000, 9));
        write_file(b / "Data/Lieder/Überfahrt.txt", "Über das Meer\n");
        fs::create_directories(b / "Saved");
        return b;
    }

    // A complete, valid command line for publishing a build. Positions matter to the callers:
    // --build and --as with their values are at 6 to 9, --client-exe at 10, --server-exe at 12,
    // and the text of --notes at 15. A new option put in the middle shifts the indexes used in the
    // replace and refusal tests.
    std::vector<std::string> base_args(const std::string& version, const fs::path& build, const std::string& format) {
        return {"--release", release().string(), "--version", version, "--channel", "qa", "--build", build.string(),
                "--as", format, "--client-exe", "windows-x86_64/Quillhaven.exe", "--server-exe",
                "windows-x86_64/QuillhavenServer.exe", "--notes", "Notes of " + version, "--released-at",
                "2026-12-01T10:00:00+01:00"};
    }

    // SetUp does not create this folder, so the first publish of a test also covers starting a
    // release from nothing.
    fs::path release() const { return dir.path() / "release"; }
    // Reads the file anew on each call, so a value kept from before a publish stays as it was and
    // can be compared with a later one.
    Json manifest() const { return Json::parse(read_file(release() / "manifest.json")); }

    qh::testing::TempDir dir;
    fs::path root;
};

// Every file of the build, byte for byte, in the installed version; and its folders.
void expect_installed(const fs::path& build, const fs::path& version_dir, bool with_folders) {
    // Walks the build and not the installed version, so extra files on the installed side, such as
    // the launcher's own .install.json, are not reported.
    for (auto it = fs::recursive_directory_iterator(build); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(build);
        if (it->is_directory()) {
            // Without `with_folders` an empty folder is passed over, because a package lists files
            // only and has nothing to recreate it from. Folders that hold something must exist in
            // either case.
            if (with_folders || !fs::is_empty(it->path())) {
                EXPECT_TRUE(fs::is_directory(version_dir / rel)) << rel;
            }
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(version_dir / rel)) << rel;
        // Comparing inside EXPECT_TRUE keeps a mismatch in the 9 MiB pack from being printed in
        // full; the path alone is reported.
        EXPECT_TRUE(read_file(version_dir / rel) == read_file(it->path())) << rel;
    }
}

TEST_F(PublishToolTest, PublishedBuildsInstallFromNginxAndVerify) {
    const fs::path build = make_build("build");
    struct Published {
        std::string version, format;
    };
    // The versions rise in the order they are published, here and in the steps below, so the
    // newest entry is the last one in the manifest and positions 0 to 5 are known.
    const std::vector<Published> cases = {{"1.0.0", "zip"}, {"1.1.0", "7z"}, {"1.2.0", "packaged"}};
    for (const auto& c : cases) {
        const ToolRun r = publish(dir.path(), base_args(c.version, build, c.format));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("published " + c.version + " on qa as " + c.format), std::string::npos) << r.out;
    }
    // Archives a studio's own tools made: Info-ZIP with Unix modes, 7-Zip's defaults.
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    // Both tools run from inside the build, so entry paths begin at its root and --client-exe can
    // name the same path as for a folder build.
    ASSERT_EQ(qh::testing::run("cd '" + build.string() + "' && zip -qr '" + (other / "build.zip").string() + "' . && 7zz a -bso0 '" +
                               (other / "build.7z").string() + "' . >/dev/null"),
              0);
    for (const auto& [version, file] : {std::pair{"1.3.0", "build.zip"}, std::pair{"1.4.0", "build.7z"}}) {
        // No --as is given, which is what asks for the archive to be kept in its own form.
        // --server-exe and --notes are left out too, so this also covers a release without them.
        const ToolRun r = publish(dir.path(), {"--release", release().string(), "--version", version, "--channel", "stable",
                                               "--archive", (other / file).string(), "--client-exe",
                                               "windows-x86_64/Quillhaven.exe"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Published as it stands: the same bytes under the release's name for it.
        const Json m = manifest();
        // back() is the entry just published only because 1.3.0 and 1.4.0 are each higher than
        // what came before.
        const Json& artifact = m["versions"].back()["platforms"]["windows-x86_64"];
        EXPECT_EQ(artifact["sha256"], sha_of(read_file(other / file)));
        EXPECT_EQ(artifact["size_bytes"], fs::file_size(other / file));
    }
    // An archive in another form: unpacked, then packaged; nothing of the unpacking stays.
    {
        const ToolRun r = publish(dir.path(), {"--release", release().string(), "--version", "1.5.0", "--channel", "stable",
                                               "--archive", (other / "build.7z").string(), "--as", "packaged",
                                               "--client-exe", "windows-x86_64/Quillhaven.exe"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& e : fs::directory_iterator(release()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".publish-")) << e.path();
    }

    const Json m = manifest();
    // Three builds, two archives kept as they were and one repackaged archive. It is an assertion
    // because the lines below index into the list.
    ASSERT_EQ(m["versions"].size(), 6u);
    // Readable by a web server that runs as another user.
    for (auto it = fs::recursive_directory_iterator(release()); it != fs::recursive_directory_iterator(); ++it) {
        const auto perms = it->symlink_status().permissions();
        EXPECT_NE(perms & fs::perms::others_read, fs::perms::none) << it->path();
    }
    EXPECT_EQ(m["channels"]["qa"]["latest_version"], "1.2.0");
    EXPECT_EQ(m["channels"]["stable"]["latest_version"], "1.5.0");
    // Given as 10:00 at +01:00, so the manifest must hold the same moment in UTC, 09:00.
    EXPECT_EQ(m["versions"][0]["released_at"], "2026-12-01T09:00:00Z");
    EXPECT_EQ(m["versions"][0]["release_notes_md"], "Notes of 1.0.0");
    const Json& packaged = m["versions"][2]["platforms"]["windows-x86_64"];
    // A packaged version points to a package manifest instead of one archive, so the key for the
    // archive must be absent.
    EXPECT_FALSE(packaged.contains("file"));
    // The package manifest names each file's object, stored once for the two equal maps.
    const Json package = Json::parse(read_file(release() / packaged["package_manifest"].get<std::string>()));
    std::set<std::string> objects;
    for (const auto& f : package["files"]) {
        const std::string sha = f["sha256"];
        EXPECT_EQ(sha, sha_of(read_file(build / f["path"].get<std::string>()))) << f["path"];
        // An object lies in a folder named by the first two digits of its hash: a hash starting
        // with "ab" is at store/ab/ab..., under its full name.
        EXPECT_EQ(read_file(release() / "store" / sha.substr(0, 2) / sha), read_file(build / f["path"].get<std::string>()));
        objects.insert(sha);
    }
    EXPECT_EQ(package["files"].size(), 7u);
    EXPECT_EQ(objects.size(), 6u);

    // Served as docs/release-format.md says to serve a release folder.
    const std::string doc = read_file(fs::path(QH_SOURCE_DIR) / "docs/release-format.md");
    // The opening fence with its newline is 9 characters, so from + 9 is the first character of
    // the configuration and the search for the closing fence starts there. The server runs the
    // documented text itself, so an edit to that block is tested here.
    const std::size_t from = doc.find("```nginx\n"), to = doc.find("```", from + 9);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    qh::testing::NginxServer nginx(
        {.root = release(), .dir = dir.path() / "nginx", .http2 = true, .site = doc.substr(from + 9, to - from - 9)});
    ::setenv("SSL_CERT_FILE", nginx.tls().ca.c_str(), 1);
    auto http = *HttpClient::build();
    AppConfig cfg = default_app_config();
    cfg.manifest_base_url = nginx.base_url();
    // install_version is handed the data root and no address, so the server's address is saved
    // there before any install.
    ASSERT_TRUE(save_app_config(root, cfg));
    AppPaths paths;
    paths.root = root;
    auto fetched = fetch_manifest_from(paths, *http, nginx.base_url(), true);
    ASSERT_TRUE(fetched) << fetched.error().display();
    CancelMap cancels;
    DataSizeCache data_size;
    for (const std::string version : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0"}) {
        qh::testing::EventLog events;
        const Status installed = install_version(root, *http, cancels, data_size, version, events.sink());
        ASSERT_TRUE(installed) << version << ": " << installed.error().display();
        const auto report = verify_version(root, version);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_TRUE(report->ok) << version;
        // The build's seven files are the least that must be checked; a report that is fine
        // because it looked at nothing would fail here.
        EXPECT_GE(report->checked_files, 7u) << version;
        // 1.2.0 and 1.5.0 are the packaged versions, so the empty Saved folder is not demanded of
        // them.
        expect_installed(build, version_dir(root, version), version != "1.2.0" && version != "1.5.0");
    }
    // The manifest is asked again each time; what is named by its content is cached for good.
    const auto cache_control = [&](const std::string& rel) {
        const fs::path head = dir.path() / "head.txt";
        // -D writes the response headers to the file and the body is thrown away. `rel` is joined
        // straight onto the base address, so it has no leading slash.
        EXPECT_EQ(qh::testing::run("curl -s --http2 --cacert '" + nginx.tls().ca.string() + "' -o /dev/null -D '" +
                                   head.string() + "' '" + nginx.base_url() + rel + "'"),
                  0);
        std::string text = read_file(head);
        // Header names may come in any case, so the text is lowered before the search.
        // "cache-control: " is 15 characters, and the value runs from there to the carriage
        // return; a missing header gives an empty string, which fails the comparisons.
        for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::size_t at = text.find("cache-control: ");
        return at == std::string::npos ? std::string() : text.substr(at + 15, text.find('\r', at) - at - 15);
    };
    EXPECT_EQ(cache_control("manifest.json"), "no-cache");
    const std::string object = package["files"][0]["sha256"];
    EXPECT_EQ(cache_control("store/" + object.substr(0, 2) + "/" + object), "public, max-age=31536000, immutable");
    EXPECT_EQ(cache_control(m["versions"][0]["platforms"]["windows-x86_64"]["file"]), "public, max-age=31536000, immutable");
    EXPECT_EQ(cache_control(packaged["package_manifest"]), "public, max-age=31536000, immutable");
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(PublishToolTest, ReplacingAVersionKeepsEveryOtherOne) {
    const fs::path build = make_build("build");
    for (const auto& [version, format] : {std::pair{"1.0.0", "zip"}, std::pair{"1.1.0-rc.1", "packaged"}}) {
        const ToolRun r = publish(dir.path(), base_args(version, build, format));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Json before = manifest();

    // Changes the content before the second publish, so the new archive cannot match the old one
    // in what it holds.
    write_file(build / "Data/empty.cfg", "no longer empty");
    auto args = base_args("1.0.0", build, "7z");
    args.push_back("--replace");
    // With --replace appended the list has 19 entries, so size() - 4 is 15, the text after
    // --notes.
    args[args.size() - 4] = "Rebuilt";  // --notes
    const ToolRun r = publish(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json after = manifest();
    ASSERT_EQ(after["versions"].size(), 2u);
    EXPECT_EQ(after["versions"][0]["version"], "1.0.0");
    EXPECT_EQ(after["versions"][0]["release_notes_md"], "Rebuilt");
    const Json& artifact = after["versions"][0]["platforms"]["windows-x86_64"];
    EXPECT_TRUE(artifact["file"].get<std::string>().ends_with(".7z"));
    EXPECT_EQ(artifact["sha256"], sha_of(read_file(release() / artifact["file"].get<std::string>())));
    // Compares the whole entry, so any field of the other version that the replacement touched
    // would show.
    EXPECT_EQ(after["versions"][1], before["versions"][1]);
    // The file the earlier manifest named is still there for downloads under way.
    EXPECT_TRUE(fs::exists(release() / before["versions"][0]["platforms"]["windows-x86_64"]["file"].get<std::string>()));
    // The channel's latest is by version order, not by the order of publishing.
    EXPECT_EQ(after["channels"]["qa"]["latest_version"], "1.1.0-rc.1");
}

// One input the tool must turn down. `setup` may be null when the arguments alone are wrong, and
// `says` is a part of the expected error text, not all of it. Status 1 stands for refused content
// or a refused version, 2 for a command line that cannot be used.
struct Refused {
    std::string name;
    std::function<void(const fs::path& build, const fs::path& scratch)> setup;
    std::vector<std::string> extra;  // appended to the arguments; "{archive}" is scratch/input.zip
    bool archive = false;            // publish scratch/input.zip instead of the build
    int status;
    std::string says;
};

TEST_F(PublishToolTest, RefusesWhatTheLauncherWouldAndChangesNothing) {
    {
        // Gives the release folder real content to protect, and makes 1.0.0 the version that the
        // "published already" case collides with.
        const fs::path good = make_build("good");
        const ToolRun r = publish(dir.path(), base_args("1.0.0", good, "packaged"));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto zip_of = [](std::vector<qh::testing::ZipItem> items) {
        // The items are captured by copy because the returned function runs later, in the loop,
        // after the parameter is gone.
        return [items](const fs::path&, const fs::path& scratch) { qh::testing::write_zip(scratch / "input.zip", items); };
    };
    // Put into most of the zips so that the missing client is not the reason for refusal; the case
    // that tests for it leaves this entry out.
    const qh::testing::ZipItem client{.name = "windows-x86_64/Quillhaven.exe", .data = "MZ"};
    // The octal modes carry the file type in their upper digits: 0120777 is a symbolic link and
    // 0020644 a character device. "./a.txt" counts as a.txt, hence twice in the archive.
    // "--channel" with no value works as a case because extra arguments go to the very end.
    const std::vector<Refused> cases = {
        {"link", [](const fs::path& b, const fs::path&) { fs::create_symlink("pack-00.pak", b / "Data/Paks/link.pak"); }, {}, false, 1,
         "Data/Paks/link.pak: is a link"},
        {"fifo", [](const fs::path& b, const fs::path&) { ASSERT_EQ(::mkfifo((b / "Data/pipe").c_str(), 0600), 0); }, {}, false, 1,
         "Data/pipe: is a special file"},
        {"the launcher's record", [](const fs::path& b, const fs::path&) { write_file(b / ".install.json", "{}"); }, {}, false, 1,
         ".install.json: the launcher keeps .install.json for itself"},
        {"control character", [](const fs::path& b, const fs::path&) { write_file(b / "Data/tab\there", "x"); }, {}, false, 1,
         "contains the control character U+0009"},
        {"backslash", [](const fs::path& b, const fs::path&) { write_file(b / "Data/a\\b.txt", "x"); }, {}, false, 1,
         "Data/a\\b.txt: the name holds a backslash"},
        {"not UTF-8", [](const fs::path& b, const fs::path&) { write_file(b / "Data/\xff.bin", "x"); }, {}, false, 1,
         ": the name is not UTF-8"},
        {"Windows device name", [](const fs::path& b, const fs::path&) { write_file(b / "Data/CON.txt", "x"); }, {}, false, 1,
         "reserved Windows name 'CON.txt'"},
        {"trailing dot", [](const fs::path& b, const fs::path&) { write_file(b / "Data/name.", "x"); }, {}, false, 1,
         "trailing dot or space in 'name.'"},
        {"empty build", [](const fs::path& b, const fs::path&) { fs::remove_all(b); fs::create_directories(b / "bin"); }, {}, false, 1,
         "the build holds no files"},
        {"no client", nullptr, {"--client-exe", "windows-x86_64/Missing.exe"}, false, 1,
         "client_exe windows-x86_64/Missing.exe: no such file in"},
        {"no server", nullptr, {"--server-exe", "bin/server"}, false, 1, "server_exe bin/server: no such file in"},
        {"client outside", nullptr, {"--client-exe", "../Quillhaven.exe"}, false, 1,
         "client_exe ../Quillhaven.exe: contains '..'"},
        {"client is a folder", nullptr, {"--client-exe", "windows-x86_64/"}, false, 1, "names no file"},
        {"published already", nullptr, {"--version", "1.0.0"}, false, 1, "version 1.0.0 is published already (--replace"},
        {"zip link", zip_of({client, {.name = "run.sh", .data = "target", .unix_mode = 0120777}}), {}, true, 1,
         "entry run.sh: is a link"},
        {"zip device", zip_of({client, {.name = "dev", .data = "", .unix_mode = 0020644}}), {}, true, 1,
         "entry dev: is a special file"},
        {"zip path twice", zip_of({client, {.name = "a.txt", .data = "1"}, {.name = "./a.txt", .data = "2"}}), {}, true, 1,
         "entry ./a.txt: the path is in the archive twice"},
        {"zip file under a file", zip_of({client, {.name = "a", .data = "1"}, {.name = "a/b", .data = "2"}}), {}, true, 1,
         "entry a: is a file, but a/b needs it as a folder"},
        {"zip climbs out", zip_of({client, {.name = "../evil.dll", .data = "1"}}), {}, true, 1,
         "entry ../evil.dll: contains '..'"},
        {"zip control character", zip_of({client, {.name = "a\nb", .data = "1"}}), {}, true, 1,
         "contains the control character U+000A"},
        {"zip long name", zip_of({client, {.name = std::string(256, 'n'), .data = "1"}}), {}, true, 1,
         "a name of 256 bytes is past the limit of 255"},
        {"zip without the client", zip_of({{.name = "readme.txt", .data = "1"}}), {}, true, 1,
         "client_exe windows-x86_64/Quillhaven.exe: no such file in"},
        {"not an archive", [](const fs::path&, const fs::path& s) { write_file(s / "input.zip", "plain text"); }, {}, true, 1,
         "neither a zip nor a 7z archive"},
        {"unknown option", nullptr, {"--bogus"}, false, 2, "unknown option --bogus"},
        {"bad version", nullptr, {"--version", "1.0"}, false, 2, "--version 1.0: invalid semver"},
        {"bad format", nullptr, {"--as", "tar"}, false, 2, "--as wants zip, 7z or packaged, got \"tar\""},
        {"bad time", nullptr, {"--released-at", "yesterday"}, false, 2, "--released-at wants an RFC 3339 time"},
        {"bad level", nullptr, {"--7z-level", "12"}, false, 2, "--7z-level wants 0 to 9, got 12"},
        {"bad jobs", nullptr, {"--jobs", "many"}, false, 2, "--jobs wants a number, got \"many\""},
        {"both inputs", nullptr, {"--archive", "x.zip"}, false, 2, "give either --build DIR or --archive FILE"},
        {"value missing", nullptr, {"--channel"}, false, 2, "missing value after --channel"},
    };
    const auto before = snapshot(release());
    // Two empty snapshots would be equal and prove nothing.
    ASSERT_FALSE(before.empty());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is raised here and reused for the build, which puts the build inside its own
        // scratch folder; make_build creates both, and so must come before `setup` and publish.
        const fs::path scratch = dir.path() / ("case-" + std::to_string(++n));
        const fs::path build = make_build("case-" + std::to_string(n) + "/build");
        if (c.setup) c.setup(build, scratch);
        std::vector<std::string> args = base_args("2.0.0", build, "zip");
        if (c.archive) {
            // Removes positions 6 to 9 and puts two entries in their place. --client-exe then sits
            // at 8 and --server-exe at 10, which is why 10 and 11 go next: the small zips contain
            // no server program.
            args.erase(args.begin() + 6, args.begin() + 10);  // --build and --as
            args.insert(args.begin() + 6, {"--archive", (scratch / "input.zip").string()});
            args.erase(args.begin() + 10, args.begin() + 12);  // --server-exe
        }
        // Extras come last and override: with --version 2.0.0 from the base and 1.0.0 appended,
        // the tool is expected to refuse 1.0.0.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = publish(scratch, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage: quillhaven-publish"), std::string::npos) << r.err;
        }
        // Compared with the one snapshot taken before the loop, so a change made by one case also
        // fails the cases after it; the first failure is the one to look at.
        EXPECT_TRUE(snapshot(release()) == before) << "the release folder changed";
    }
}

}  // namespace
}  // namespace qh
