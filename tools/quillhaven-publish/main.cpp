// Adds a version to a release folder from a build folder or an existing zip or 7z:
//   quillhaven-publish --release DIR --version V --channel NAME --client-exe PATH
//       (--build DIR [--as zip|7z|packaged] | --archive FILE) [options]
// Everything the launcher would refuse is refused first, naming the file, and the release
// folder is left as it was. The artifact goes in under a name of its own digest, then
// manifest.json is replaced in one rename, every other version kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/extractor.hpp"
#include "base/file_caps.hpp"
#include "base/semver.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/url.hpp"
#include "data/paths.hpp"
#include "install/package_manifest.hpp"
#include "net/sha256.hpp"
#include "platform/cpus.hpp"
#include "platform/fd.hpp"
#include "platform/random.hpp"
#include "publish.hpp"
#include "release/manifest.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using publish::Refusal;

namespace {

constexpr const char* kTool = "quillhaven-publish";
constexpr const char* kUsage =
    "usage: quillhaven-publish --release DIR --version V --channel NAME --client-exe PATH\n"
    "                          (--build DIR [--as zip|7z|packaged] | --archive FILE) [options]\n"
    "Adds version V to the release folder DIR (manifest.json and the files it names).\n"
    "\n"
    "  --release DIR       the release folder; made when it does not exist\n"
    "  --version V         the version to add, a semantic version\n"
    "  --channel NAME      its release channel\n"
    "  --build DIR         the build folder to publish\n"
    "  --as FORMAT         zip (default), 7z or packaged (objects in store/ and a package manifest)\n"
    "  --archive FILE      an existing zip or 7z: published as it stands, or unpacked and\n"
    "                      published --as another form\n"
    "  --client-exe PATH   the game client, relative to the build\n"
    "  --server-exe PATH   the dedicated server, relative to the build\n"
    "  --notes TEXT        release notes (Markdown)\n"
    "  --notes-file FILE   release notes read from FILE\n"
    "  --released-at TIME  the release time, RFC 3339 (default: now)\n"
    "  --replace           replace version V when the manifest lists it already\n"
    "  --7z-level N        7z compression level, 0 to 9 (default 5)\n"
    "  --jobs N            threads that hash and pack (default: every usable core)\n"
    "  -h, --help          print this text\n";

// Ends the process with status 2, where a failed publish gives 1. std::exit does not unwind the
// stack, so this must not be called once run has an Undo to carry out.
[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << kTool << ": " << what << "\n" << kUsage;
    std::exit(2);
}

// The whole text has to be consumed: "5x" stops before the end and is an error, as is an empty
// text. from_chars takes no leading space or plus sign, and no minus for an unsigned type, so
// "--jobs -1" is refused and does not wrap round.
template <class T>
T number(const std::string& option, const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) usage_error(option + " wants a number, got \"" + text + "\"");
    return value;
}

// The options as given. An empty format means that none was asked for; run settles it from the
// source. notes is optional so that an empty text on the command line still counts as given when
// it is weighed against notes_file.
struct Options {
    fs::path release, build, archive;
    std::string version, channel, format, client_exe;
    std::optional<std::string> server_exe, notes;
    fs::path notes_file;
    std::optional<qh::UtcDateTime> released_at;
    bool replace = false;
    int sevenz_level = 5;
    unsigned jobs = 0;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument by moving i forward, so the loop does not read it as an option.
        // It is taken as it stands, even when it begins with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error("missing value after " + a);
            return argv[++i];
        };
        if (a == "--release") o.release = value();
        else if (a == "--version") o.version = value();
        else if (a == "--channel") o.channel = value();
        else if (a == "--build") o.build = value();
        else if (a == "--archive") o.archive = value();
        else if (a == "--as") o.format = value();
        else if (a == "--client-exe") o.client_exe = value();
        else if (a == "--server-exe") o.server_exe = value();
        else if (a == "--notes") o.notes = value();
        else if (a == "--notes-file") o.notes_file = value();
        else if (a == "--released-at") {
            const std::string t = value();
            auto parsed = qh::parse_rfc3339(t);
            if (!parsed) usage_error("--released-at wants an RFC 3339 time, got \"" + t + "\": " + parsed.error());
            o.released_at = *parsed;
        } else if (a == "--replace") o.replace = true;
        else if (a == "--7z-level") o.sevenz_level = number<int>(a, value());
        else if (a == "--jobs") o.jobs = number<unsigned>(a, value());
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else usage_error("unknown option " + a);
    }
    if (o.release.empty()) usage_error("--release DIR is required");
    if (o.version.empty()) usage_error("--version V is required");
    if (auto v = qh::parse_semver(o.version); !v) usage_error("--version " + o.version + ": invalid semver: " + v.error());
    if (o.channel.empty()) usage_error("--channel NAME is required");
    if (o.client_exe.empty()) usage_error("--client-exe PATH is required");
    // The two are equal when both are missing or both are given, so one test covers both mistakes.
    if (o.build.empty() == o.archive.empty()) usage_error("give either --build DIR or --archive FILE");
    if (!o.format.empty() && o.format != "zip" && o.format != "7z" && o.format != "packaged")
        usage_error("--as wants zip, 7z or packaged, got \"" + o.format + "\"");
    if (o.notes && !o.notes_file.empty()) usage_error("give --notes or --notes-file, not both");
    if (o.sevenz_level < 0 || o.sevenz_level > 9) usage_error(fmt::format("--7z-level wants 0 to 9, got {}", o.sevenz_level));
    // Zero, by default or from "--jobs 0", stands for every usable core and is replaced here, so
    // run does not have to handle it.
    if (o.jobs == 0) o.jobs = qh::platform::usable_cpus();
    return o;
}

// Now, to the second: a release time, not a measurement.
std::string now_text() {
    return qh::format_rfc3339(qh::UtcDateTime::from_system(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())));
}

// Artifacts are resolved against the manifest base URL; the checks need one that is https.
const qh::Url& check_base() {
    static const qh::Url base = *qh::Url::parse("https://release.invalid/releases/");
    return base;
}

// Reads a whole file after testing its size, so that an oversized one is refused before any of it
// is in memory. lstat makes a link fail the regular file test. The parameter what only names the
// kind of file in the message.
std::string read_small_file(const fs::path& path, std::size_t cap, const std::string& what) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Refusal(qh::lossy_path_text(path) + ": cannot read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Refusal(qh::lossy_path_text(path) + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > cap)
        throw Refusal(fmt::format("{}: {} bytes is over the {} limit of {} bytes", qh::lossy_path_text(path), st.st_size,
                                  what, cap));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in && !in.eof()) throw Refusal(qh::lossy_path_text(path) + ": cannot read");
    return s.str();
}

// The manifest as the launcher reads it, or a new one.
Json load_manifest(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        // Only a missing file starts a new manifest. Any other error stops the run, since going on
        // would replace a manifest that could not be looked at.
        if (errno != ENOENT) throw Refusal(qh::lossy_path_text(file) + ": " + std::strerror(errno));
        Json doc;
        doc["schema_version"] = 1;
        doc["product"] = {{"id", "quillhaven"}, {"name", "Quillhaven"}};
        doc["generated_at"] = now_text();
        doc["channels"] = Json::object();
        doc["versions"] = Json::array();
        return doc;
    }
    const std::string body = read_small_file(file, qh::kMaxManifestBytes, "manifest");
    // The existing text has to pass the launcher's check before it is extended, so a fault already
    // in it is reported against this file and not against the new entry.
    if (auto ok = qh::parse_and_validate_manifest(body, check_base()); !ok)
        throw Refusal(qh::lossy_path_text(file) + ": the launcher would refuse it: " + ok.error().display());
    Json doc = Json::parse(body);
    // is_object comes first because looking up a key by name in a JSON array throws. With no
    // versions key, the lookup gives null, which fails the array test.
    if (!doc.is_object() || !doc["versions"].is_array())
        throw Refusal(qh::lossy_path_text(file) + ": write its records as objects to publish into it");
    return doc;
}

// A record may be an object with a version field or an array that starts with the version:
// {"version": "1.2.0"} and ["1.2.0"] both give "1.2.0". Anything else gives an empty text, which
// matches no requested version because parse_options refuses an empty one.
std::string version_of(const Json& entry) {
    if (entry.is_object() && entry.contains("version") && entry["version"].is_string()) return entry["version"];
    if (entry.is_array() && !entry.empty() && entry[0].is_string()) return entry[0];
    return {};
}

// The version's entry put in (in place of the old one when replacing), generated_at and the
// channel's latest version brought up to date, and the text checked as the launcher reads it.
std::string next_manifest(Json doc, const Json& entry, const std::string& channel) {
    // doc is a copy, so run can call this twice from the same loaded manifest: once with
    // placeholders and once with the real digest.
    auto& versions = doc["versions"];
    auto same = std::find_if(versions.begin(), versions.end(),
                             [&](const Json& v) { return version_of(v) == entry["version"].get<std::string>(); });
    // The old record is overwritten whole, with nothing merged from it, and keeps its place in the
    // list.
    if (same != versions.end()) *same = entry;
    else versions.push_back(entry);
    std::optional<qh::SemVer> latest;
    std::string latest_text;
    for (const auto& v : versions) {
        // The new entry is already in the list and takes part like the others. Yanked versions,
        // other channels and records that are not objects are passed over.
        if (!v.is_object() || v.value("channel", Json()) != channel || v.value("yanked", false)) continue;
        auto parsed = qh::parse_semver(version_of(v));
        // Versions are compared parsed, not as text, so 1.10.0 ranks above 1.9.0. On a tie the
        // earlier record stays.
        if (parsed && (!latest || *parsed > *latest)) latest = *parsed, latest_text = version_of(v);
    }
    if (!doc.contains("channels") || !doc["channels"].is_object()) doc["channels"] = Json::object();
    doc["channels"][channel] = {{"latest_version", latest_text}};
    doc["generated_at"] = now_text();
    std::string text = doc.dump(2) + "\n";
    // The size is measured on the text that will be written, indentation and final newline
    // included.
    if (text.size() > qh::kMaxManifestBytes)
        throw Refusal(fmt::format("manifest.json would be {} bytes, over the launcher's limit of {}", text.size(),
                                  qh::kMaxManifestBytes));
    if (auto ok = qh::parse_and_validate_manifest(text, check_base()); !ok)
        throw Refusal("the launcher would refuse the new manifest: " + ok.error().display());
    return text;
}

// What a run made in the release folder, taken back when it fails.
struct Undo {
    std::vector<std::string> made;  // in order of making; removed in reverse
    bool armed = true;
    ~Undo() {
        // run clears armed once the manifest is in place; until then, leaving run by an exception
        // removes what was made.
        if (!armed) return;
        std::error_code ec;
        // Going backwards removes contents before the folder that holds them. Errors go into ec
        // because this may run while another exception is on its way, and a second one would end
        // the process.
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(fs::path(*it), ec);
    }
};

// Makes one level only; the parent has to exist. A folder that was there before is accepted but
// not recorded, so Undo cannot remove it.
void make_folder(const fs::path& dir, Undo& undo) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        undo.made.push_back(dir.native());
        return;
    }
    if (errno != EEXIST) throw Refusal(qh::lossy_path_text(dir) + ": " + std::strerror(errno));
    struct stat st {};
    // stat, unlike lstat, follows links, so a link to a folder is accepted here.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Refusal(qh::lossy_path_text(dir) + ": not a folder");
}

// Moves a file named by its digest into place; one already there is the same file.
void place(const fs::path& from, const fs::path& to, Undo& undo) {
    // RENAME_NOREPLACE makes the test for an existing file and the move one step, so nothing is
    // overwritten. A rename cannot cross file systems, which is why staging lies inside the
    // release folder.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        undo.made.push_back(to.native());
        return;
    }
    if (errno != EEXIST) throw Refusal(qh::lossy_path_text(to) + ": " + std::strerror(errno));
    auto there = qh::sha256_file(to);
    auto ours = qh::sha256_file(from);
    // The file name carries only 16 digits of the digest, or none of the caller's promise, so the
    // full digests are compared. A file that cannot be hashed counts as different. When they
    // agree, ours stays in staging and goes away with it.
    if (!there || !ours || *there != *ours)
        throw Refusal(qh::lossy_path_text(to) + ": another file stands under this name");
}

int run(const Options& o) {
    // One publish at a time per release folder: the lock is the folder's own, so nothing is
    // created for it.
    qh::platform::Fd lock(::open(o.release.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without LOCK_NB this waits for another publish to finish instead of failing.
    if (lock.ok() && ::flock(lock.get(), LOCK_EX) != 0) throw Refusal("cannot lock the release folder");
    // errno is still the one from open: when the folder could not be opened, the line above skips
    // flock. A missing folder is allowed, as it is made further down.
    if (!lock.ok() && errno != ENOENT) throw Refusal(qh::lossy_path_text(o.release) + ": " + std::strerror(errno));

    const fs::path manifest_file = o.release / "manifest.json";
    // Read after the lock is taken, so that a publish that was waiting sees the versions the one
    // before it added.
    const Json doc = load_manifest(manifest_file);
    for (const auto& v : doc["versions"])
        if (version_of(v) == o.version && !o.replace)
            throw Refusal(fmt::format("{}: version {} is published already (--replace replaces it)",
                                      qh::lossy_path_text(manifest_file), o.version));
    std::string notes;
    if (o.notes) notes = *o.notes;
    // The limit is 256 shifted by 10, which is 262144 bytes.
    if (!o.notes_file.empty()) notes = read_small_file(o.notes_file, 256u << 10, "release notes");
    if (!qh::valid_utf8(notes)) throw Refusal("the release notes are not UTF-8");

    std::string format = o.format;
    std::optional<publish::BuildTree> build;
    bool unpack = false;  // an archive published in another form goes through its files
    if (!o.archive.empty()) {
        const auto kind = publish::check_archive(o.archive, o.client_exe, o.server_exe);
        const std::string own = kind == publish::ArchiveFormat::zip ? "zip" : "7z";
        if (format.empty()) format = own;
        // A zip with no --as, or with "--as zip", is published as it stands. With "--as 7z" or
        // "--as packaged" its own form differs, so it is unpacked first.
        unpack = format != own;
    } else {
        if (format.empty()) format = "zip";
        build = publish::read_build(o.build);
        publish::require_file(*build, "client_exe", o.client_exe);
        if (o.server_exe) publish::require_file(*build, "server_exe", *o.server_exe);
    }

    // The id comes from the manifest and becomes part of a file name, hence the cleaning. The
    // version gets the same treatment for its folder, while the entry keeps the version as it was
    // typed.
    const std::string product = qh::sanitize_component(doc["product"].value("id", std::string("quillhaven")));
    const std::string version_dir = qh::sanitize_component(o.version);
    Json entry;
    entry["version"] = o.version;
    entry["channel"] = o.channel;
    entry["released_at"] = o.released_at ? qh::format_rfc3339(*o.released_at) : now_text();
    // Empty notes are written as null, not as an empty text.
    entry["release_notes_md"] = notes.empty() ? Json() : Json(notes);
    Json artifact;
    // As long as a SHA-256 in hex, so the trial manifest has names and digests of their final
    // length.
    const std::string placeholder(64, '0');
    if (format == "packaged") {
        artifact["package_manifest"] = version_dir + "/package-" + placeholder.substr(0, 16) + ".json";
    } else {
        artifact["file"] = fmt::format("{}/{}-{}-{}.{}", version_dir, product, version_dir, placeholder.substr(0, 16), format);
        // The largest value has 20 digits, so the real size cannot make the record longer than the
        // one tried here.
        artifact["size_bytes"] = std::numeric_limits<std::uint64_t>::max();
        artifact["sha256"] = placeholder;
    }
    artifact["client_exe"] = o.client_exe;
    if (o.server_exe) artifact["server_exe"] = *o.server_exe;
    entry["platforms"] = {{std::string(qh::kPlatformKey), artifact}};
    // Everything but the digests is known: a manifest the launcher would refuse stops here.
    (void)next_manifest(doc, entry, o.channel);

    // Nothing in the release folder has been changed before this point. From here on, each path
    // made has to be recorded in undo, or a failed run leaves it behind.
    Undo undo;
    make_folder(o.release, undo);
    // The random name keeps this folder apart from one that an interrupted run may have left.
    const fs::path staging = o.release / (".publish-" + qh::platform::random_uuid_v4());
    make_folder(staging, undo);
    const publish::PackOptions pack{.workers = o.jobs, .sevenz_level = o.sevenz_level};
    if (unpack) {
        // Unpacked as the launcher unpacks it, then published as a build folder.
        const fs::path files = staging / "build";
        qh::ExtractOptions extract;
        extract.zip_workers = extract.sevenz_workers = o.jobs;
        if (auto ok = qh::extract_archive(o.archive, files, o.client_exe, extract); !ok)
            throw Refusal(qh::lossy_path_text(o.archive) + ": " + ok.error().display());
        // The unpacked files go through the same checks as a build folder, and the packing below
        // sees no difference between the two.
        build = publish::read_build(files);
        publish::require_file(*build, "client_exe", o.client_exe);
        if (o.server_exe) publish::require_file(*build, "server_exe", *o.server_exe);
    }
    fs::path made;  // the artifact in staging
    std::string rel;
    if (format == "packaged") {
        const fs::path store = o.release / "store";
        make_folder(store, undo);
        std::vector<std::string> created;
        std::vector<std::string> digests;
        try {
            digests = publish::pack_objects(*build, store, pack, created);
        } catch (...) {
            // pack_objects lists the objects it made in created, and the list is wanted even when
            // it throws. Without this step a failed run would leave those objects in the store.
            undo.made.insert(undo.made.end(), created.begin(), created.end());
            throw;
        }
        undo.made.insert(undo.made.end(), created.begin(), created.end());
        // Written as text, entry by entry: a tree of a hundred thousand entries costs more
        // memory than the whole publish otherwise needs.
        std::string body = fmt::format("{{\n \"schema_version\": 1,\n \"version\": {},\n \"platform\": {},\n \"files\": [",
                                       Json(o.version).dump(), Json(std::string(qh::kPlatformKey)).dump());
        // digests[i] belongs to files[i], so the two lists must keep the same order. The comma
        // goes before each entry but the first, and the paths pass through Json to be quoted and
        // escaped.
        for (std::size_t i = 0; i < build->files.size(); ++i)
            body += fmt::format("{}\n  {{\"path\": {}, \"size_bytes\": {}, \"sha256\": \"{}\"}}", i ? "," : "",
                                Json(build->files[i].path).dump(), build->files[i].size, digests[i]);
        body += "\n ]\n}\n";
        if (body.size() > qh::kMaxPackageManifestBytes)
            throw Refusal(fmt::format("the package manifest would be {} bytes, over the launcher's limit of {}", body.size(),
                                      qh::kMaxPackageManifestBytes));
        // The text was put together by hand, so it is read back with the launcher's own rules
        // before it is written.
        if (auto ok = qh::read_checked_manifest(body, o.version); !ok)
            throw Refusal("the launcher would refuse the package manifest: " + ok.error().display());
        made = staging / "package.json";
        if (auto ok = qh::write_atomic(made, body, qh::kMaxPackageManifestBytes); !ok)
            throw Refusal(ok.error().display());
        const auto digest = qh::sha256_file(made);
        if (!digest) throw Refusal(digest.error().display());
        // The name carries the first 16 digits of the manifest's own digest, so different contents
        // get a different name and an earlier package manifest is not overwritten.
        rel = version_dir + "/package-" + digest->substr(0, 16) + ".json";
        artifact["package_manifest"] = rel;
    } else {
        made = staging / ("artifact." + format);
        // The archive is copied, not moved, so the caller keeps the original and the later rename
        // takes only the copy.
        if (!o.archive.empty() && !unpack) {
            std::error_code ec;
            fs::copy_file(o.archive, made, ec);
            if (ec) throw Refusal(qh::lossy_path_text(o.archive) + ": cannot copy: " + ec.message());
        } else if (format == "zip") {
            publish::pack_zip(*build, made, pack);
        } else {
            publish::pack_7z(*build, made, pack);
        }
        // Served by a web server running as another user (the zip writer makes its files 0600).
        if (::chmod(made.c_str(), 0644) != 0) throw Refusal(qh::lossy_path_text(made) + ": " + std::strerror(errno));
        // Size and digest are taken from the finished file in staging, the same one that is moved
        // into place.
        const auto digest = qh::sha256_file(made);
        if (!digest) throw Refusal(digest.error().display());
        rel = fmt::format("{}/{}-{}-{}.{}", version_dir, product, version_dir, digest->substr(0, 16), format);
        artifact["file"] = rel;
        artifact["size_bytes"] = fs::file_size(made);
        artifact["sha256"] = *digest;
    }
    // The entry holds a copy of the artifact, so it has to be set again now that the placeholders
    // are gone.
    entry["platforms"] = {{std::string(qh::kPlatformKey), artifact}};
    // Built and checked before the artifact leaves staging, so a refusal here comes before the
    // version folder is touched.
    const std::string text = next_manifest(doc, entry, o.channel);

    make_folder(o.release / version_dir, undo);
    // The artifact goes in before the manifest, so a reader does not find a manifest naming a file
    // that is yet to arrive.
    place(made, o.release / rel, undo);
    if (auto ok = qh::write_atomic(manifest_file, text, qh::kMaxManifestBytes); !ok) throw Refusal(ok.error().display());
    // The new manifest now names these files, so they must stay. Undo no longer clears staging
    // either, so that is done below, and a failure there does not undo a finished publish.
    undo.armed = false;
    std::error_code ec;
    fs::remove_all(staging, ec);
    std::cout << fmt::format("published {} on {} as {}: {}", o.version, o.channel, format, rel);
    // build is set whenever the format is packaged: an archive is only ever zip or 7z by itself,
    // so it was unpacked and read as a folder.
    if (format != "packaged")
        std::cout << fmt::format(" ({} bytes, sha256 {})", artifact["size_bytes"].get<std::uint64_t>(),
                                 artifact["sha256"].get<std::string>());
    else
        std::cout << fmt::format(" ({} files)", build->files.size());
    std::cout << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // Options are parsed outside the try, as their errors end the process on their own. An
    // exception from run has already unwound its Undo by the time it is reported here, and both
    // handlers give status 1.
    try {
        return run(options);
    } catch (const Refusal& r) {
        std::cerr << kTool << ": " << r.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kTool << ": " << e.what() << "\n";
        return 1;
    }
}
