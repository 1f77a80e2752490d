// Writes a sample release folder for the demo, the tests and the benchmarks:
//   quillhaven-make-release --out DIR [--client PATH] [--server PATH] [--payload-mib N]
//       [--only V1,V2] [--7z-level N] [--packaged-files N] [--packaged-kib K]
//       [--packaged-changed-every M]
//       [--launcher-prefix PREFIX [--launcher-binary PATH] [--launcher-version V]]
// DIR/manifest.json lists versions on the channels qa, stable and nightly; each archive
// version's archive (zip or 7z) holds the demo client as bin/quillhaven-client, the stand-in
// dedicated server as bin/quillhaven-server (its `server_exe`), version.txt and, with
// --payload-mib, data/payload.bin of that many MiB. Digests and sizes are the archives' own.
// The packaged versions have a package manifest DIR/<version>/package.json and their files as
// objects under DIR/store/<aa>/<sha256>: the client, version.txt, readme.txt and N data files
// of K KiB, of which every M-th differs from one packaged version to the next.
// --launcher-prefix adds a `launcher` block offering version V (0.8.0) through a stand-in
// installer that puts the launcher binary (the one built beside this tool) into the layout
// `cmake --install` made under PREFIX.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/sha256.hpp"
#include "packaged.hpp"
#include "launcher_block.hpp"
#include "../common/option_number.hpp"

namespace fs = std::filesystem;

namespace {

// One row of the sample table. The version also names the version's folder, and for archives the
// format is used as the file extension too.
struct Sample {
    const char* version;
    const char* channel;
    const char* format;  // "zip", "7z", or "packaged"
    const char* released_at;
    const char* notes;
};

// Row order matters: main writes versions in this order, and a later row replaces its channel's
// latest_version. With all rows written, stable ends at 1.0.0 and qa at 1.1.1.
constexpr Sample kSamples[] = {
    {"0.9.0", "stable", "zip", "2026-10-01T12:00:00Z", "First stable build."},
    {"1.0.0", "stable", "7z", "2026-11-02T12:00:00Z", "Stable release with the new map."},
    {"1.1.0-rc.1", "qa", "zip", "2026-12-01T09:30:00Z", "Release candidate for testers."},
    {"1.1.0-rc.2", "qa", "7z", "2026-12-10T09:30:00Z", "Second release candidate."},
    {"1.1.0", "qa", "packaged", "2026-12-12T09:30:00Z", "Packaged build, installed file by file."},
    {"1.1.1", "qa", "packaged", "2026-12-14T09:30:00Z", "Packaged build that shares most files with 1.1.0."},
    {"1.2.0-nightly.20261215", "nightly", "zip", "2026-12-15T03:00:00Z", "Nightly build."},
};

// For failures during the work, with status 1; bad options end with 2 through usage_error or
// number_option.
[[noreturn]] void die(const std::string& what) {
    std::cerr << "quillhaven-make-release: " << what << "\n";
    std::exit(1);
}

// The defaults named here are plain text, so a changed default in main or in the option structs
// has to be changed here as well.
constexpr const char* kUsage =
    "usage: quillhaven-make-release --out DIR [options]\n"
    "Writes a sample release folder: DIR/manifest.json (channels qa, stable, nightly), the zip and 7z\n"
    "archives of the archive versions, and the package manifests and objects of the packaged ones.\n"
    "\n"
    "  --out DIR                    the release folder to write (required)\n"
    "  --client PATH                the program shipped as bin/quillhaven-client\n"
    "                               (default: quillhaven-demo-client beside this tool)\n"
    "  --server PATH                the program shipped as bin/quillhaven-server\n"
    "                               (default: quillhaven-server beside this tool)\n"
    "  --payload-mib N              add data/payload.bin of N MiB to each archive (default 0)\n"
    "  --only V1,V2                 write only these versions\n"
    "  --7z-level N                 7z compression level (default 5)\n"
    "  --packaged-files N           data files per packaged version (default 24)\n"
    "  --packaged-kib K             size of each packaged data file in KiB (default 64)\n"
    "  --packaged-changed-every M   every M-th data file differs between packaged versions (default 8)\n"
    "  --launcher-prefix PREFIX     add a launcher block whose installer puts the launcher into the\n"
    "                               layout `cmake --install` made under PREFIX\n"
    "  --launcher-binary PATH       the launcher binary that installer ships\n"
    "                               (default: quillhaven-launcher beside the client)\n"
    "  --launcher-version V         the launcher version offered (default 0.8.0)\n"
    "  -h, --help                   print this text\n";

[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "quillhaven-make-release: " << what << "\n" << kUsage;
    std::exit(2);
}

// T cannot be deduced and must be named by the caller; it sets the accepted range. With an
// unsigned T "-5" is refused, and "12x" is refused for any T because text is left over.
template <class T>
T num(const std::string& option, const std::string& text) {
    return qh::tools::number_option<T>("quillhaven-make-release", option, text);
}

// Holds the whole file in memory, unchanged thanks to binary mode. An empty path, left when a
// default program could not be located, fails to open and ends the tool here.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// libarchive's failure codes are negative and fall with severity, so a warning passes and anything
// worse ends the tool. The error text may be null, hence the "?".
void check(archive* a, int rc, const char* what) {
    if (rc < ARCHIVE_WARN) die(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
}

// A folder entry is a header alone, with no size and no data. The entry object can be freed once
// the header is written.
void add_dir(archive* a, const std::string& name) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    check(a, archive_write_header(a, e), "write folder entry");
    archive_entry_free(e);
}

// The size is set before the header goes out, and the data that follows has to match it.
// archive_write_data returns a byte count or a negative code; any negative one, even a warning, is
// made fatal by passing ARCHIVE_FATAL to check.
void add_file(archive* a, const std::string& name, const std::string& data, int perm) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    check(a, archive_write_header(a, e), "write file entry");
    if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) check(a, ARCHIVE_FATAL, "write data");
    archive_entry_free(e);
}

// Deterministic bytes that compress about as well as game assets do: half noise, half runs.
void add_payload(archive* a, std::uint64_t mib) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data/payload.bin");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // Shifting by 20 turns MiB into bytes: 3 becomes 3145728. The loop below must deliver exactly
    // that many, one 1 MiB block per round, so memory use does not grow with the payload.
    archive_entry_set_size(e, static_cast<la_int64_t>(mib << 20));
    check(a, archive_write_header(a, e), "write payload entry");
    std::string block(1 << 20, '\0');
    // A fixed start value makes each run produce the same bytes. It must not be zero, since the
    // xor and shift steps would then yield zero for ever. The state carries over between blocks,
    // so they do not repeat one another.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t m = 0; m < mib; ++m) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Stretches of 4096 bytes alternate: offsets 0 to 4095 take the full value, 4096 to
            // 8191 keep only the low four bits of each byte and so compress better.
            const std::uint64_t v = (i / 4096) % 2 ? (x & 0x0F0F0F0F0F0F0F0FULL) : x;
            std::memcpy(block.data() + i, &v, 8);
        }
        if (archive_write_data(a, block.data(), block.size()) < 0) check(a, ARCHIVE_FATAL, "write payload");
    }
    archive_entry_free(e);
}

// The stand-in dedicated server, named by each version's `server_exe`.
constexpr const char* kServerExe = "bin/quillhaven-server";

// Finds a program beside this one through the Linux /proc link, whatever the current folder is.
// readlink adds no terminator, so the returned length bounds the string. On failure the path is
// empty, which read_all then refuses.
fs::path sibling_program(const char* name) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / name;
}

void add_server(archive* a, const std::string& server) { add_file(a, kServerExe, server, 0755); }

// libarchive wants the format and its options set before the file is opened, then the entries,
// then the close. Any format other than "zip" is written as 7z, and the level counts only there.
void write_archive(const fs::path& out, const std::string& format, const std::string& version,
                   const std::string& client, const std::string& server, std::uint64_t payload_mib,
                   int sevenz_level) {
    archive* a = archive_write_new();
    if (format == "zip") {
        check(a, archive_write_set_format_zip(a), "zip format");
        check(a, archive_write_set_options(a, "zip:compression=deflate"), "zip options");
    } else {
        check(a, archive_write_set_format_7zip(a), "7z format");
        check(a, archive_write_set_options(a, "7zip:compression=lzma2"), "7z options");
        const std::string level = "7zip:compression-level=" + std::to_string(sevenz_level);
        check(a, archive_write_set_options(a, level.c_str()), "7z level");
    }
    check(a, archive_write_open_filename(a, out.c_str()), "open archive");
    add_dir(a, "bin/");
    add_file(a, "bin/quillhaven-client", client, 0755);
    add_server(a, server);
    add_file(a, "version.txt", version + "\n", 0644);
    add_file(a, "readme.txt", "Quillhaven " + version + " - sample build made by quillhaven-make-release.\n", 0644);
    if (payload_mib > 0) {
        add_dir(a, "data/");
        add_payload(a, payload_mib);
    }
    // Closing writes what can only come last, such as zip's central directory, so its result is
    // checked like that of an entry. The caller hashes the file after this.
    check(a, archive_write_close(a), "close archive");
    archive_write_free(a);
}

}  // namespace

// Options are read first, then both programs are loaded once and shared by the versions, and the
// manifest is written last, when the files it names are in place.
int main(int argc, char** argv) {
    fs::path out, client_path, server_path;
    std::uint64_t payload_mib = 0;
    std::string only;
    int sevenz_level = 5;
    make_release::PackagedOptions packaged;
    LauncherUpdateOptions launcher;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own index forward, so the value is not read again as an option. The
        // next argument is taken as it stands, even if it begins with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error("missing value after " + a);
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--client") client_path = value();
        else if (a == "--server") server_path = value();
        else if (a == "--payload-mib") payload_mib = num<std::uint64_t>(a, value());
        else if (a == "--only") only = value();
        else if (a == "--7z-level") sevenz_level = num<int>(a, value());
        else if (a == "--packaged-files") packaged.files = num<std::uint64_t>(a, value());
        else if (a == "--packaged-kib") packaged.file_kib = num<std::uint64_t>(a, value());
        else if (a == "--packaged-changed-every") packaged.changed_every = num<std::uint64_t>(a, value());
        else if (a == "--launcher-prefix") launcher.prefix = value();
        else if (a == "--launcher-binary") launcher.payload = value();
        else if (a == "--launcher-version") launcher.version = value();
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else usage_error("unknown option " + a);
    }
    if (out.empty()) usage_error("--out DIR is required");
    // Defaults are filled in after the loop, so the order of options does not matter.
    if (client_path.empty()) {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) client_path = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "quillhaven-demo-client";
    }
    if (server_path.empty()) server_path = sibling_program("quillhaven-server");
    // Both programs must be readable even if --only picks just packaged versions, which do not use
    // the server.
    const std::string client = read_all(client_path);
    const std::string server = read_all(server_path);
    fs::create_directories(out);

    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    nlohmann::ordered_json channels = nlohmann::ordered_json::object();
    // Counts the packaged versions actually written, not their table rows: with --only 1.1.1 that
    // version gets generation 1, in a full run 2.
    std::uint64_t packaged_generation = 0;
    for (const auto& s : kSamples) {
        // Commas around both texts force whole names to match. Otherwise --only 1.1.0-rc.1 would
        // also pick 1.1.0, which is part of it. A space after a comma in the list prevents a
        // match.
        if (!only.empty() && ("," + only + ",").find("," + std::string(s.version) + ",") == std::string::npos) continue;
        if (std::string(s.format) == "packaged") {
            ++packaged_generation;
            nlohmann::ordered_json entry;
            entry["version"] = s.version;
            entry["channel"] = s.channel;
            entry["released_at"] = s.released_at;
            entry["release_notes_md"] = s.notes;
            entry["platforms"] = {
                {"windows-x86_64", make_release::write_packaged_version(out, s.version, packaged_generation, client, packaged)}};
            versions.push_back(entry);
            channels[s.channel] = {{"latest_version", s.version}};
            std::cout << s.version << " " << s.channel << " " << s.version << "/package.json packaged\n";
            continue;
        }
        const std::string rel = std::string(s.version) + "/quillhaven-" + s.version + "." + s.format;
        const fs::path file = out / rel;
        fs::create_directories(file.parent_path());
        write_archive(file, s.format, s.version, client, server, payload_mib, sevenz_level);
        auto digest = qh::sha256_file(file);
        if (!digest) die("cannot hash " + file.string());
        nlohmann::ordered_json artifact;
        artifact["file"] = rel;
        artifact["size_bytes"] = fs::file_size(file);
        artifact["sha256"] = *digest;
        // Has to equal the entry name that write_archive gives the client; the server's name is
        // shared through kServerExe.
        artifact["client_exe"] = "bin/quillhaven-client";
        artifact["server_exe"] = kServerExe;
        nlohmann::ordered_json entry;
        entry["version"] = s.version;
        entry["channel"] = s.channel;
        entry["released_at"] = s.released_at;
        entry["release_notes_md"] = s.notes;
        entry["platforms"] = {{"windows-x86_64", artifact}};
        versions.push_back(entry);
        channels[s.channel] = {{"latest_version", s.version}};
        std::cout << s.version << " " << s.channel << " " << rel << " " << *digest << "\n";
    }
    nlohmann::ordered_json manifest;
    manifest["schema_version"] = 1;
    // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
    // array.
    manifest["product"] = {{"id", "quillhaven"}, {"name", "Quillhaven"}};
    // A fixed time instead of the clock, so this field is the same in each run.
    manifest["generated_at"] = "2026-12-16T00:00:00Z";
    manifest["channels"] = channels;
    manifest["versions"] = versions;
    // The prefix alone switches the block on; a launcher binary or version given without it has no
    // effect.
    if (!launcher.prefix.empty()) {
        // The default lies beside the client, not beside this tool: --client /a/b/game leads to
        // /a/b/quillhaven-launcher.
        if (launcher.payload.empty()) launcher.payload = client_path.parent_path() / "quillhaven-launcher";
        // write_launcher_block reports failure by throwing, which is turned here into the tool's
        // usual message and status 1.
        try {
            manifest["launcher"] = write_launcher_block(out, launcher);
        } catch (const std::exception& e) {
            die(e.what());
        }
        std::cout << "launcher " << launcher.version << " " << manifest["launcher"]["platforms"]["windows-x86_64"]["file"].get<std::string>() << "\n";
    }
    // The temporary stream is closed at the end of this statement, before the line below reports
    // the file. ordered_json keeps the keys in the order they were set.
    std::ofstream(out / "manifest.json") << manifest.dump(2) << "\n";
    std::cout << "wrote " << (out / "manifest.json").string() << "\n";
    return 0;
}
