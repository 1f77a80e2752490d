// A release server with packaged versions: their files as store objects under
// store/<aa>/<sha256>, a package manifest per version, and a data root whose cached manifest
// and settings point at the server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/app_config.hpp"
#include "data/data_size.hpp"
#include "install/install_version.hpp"
#include "net/sha256.hpp"
#include "integration/release_fixture.hpp"
#include "data/paths.hpp"
#include "support/event_log.hpp"

namespace qh::testing {

using Json = nlohmann::ordered_json;

// Runs the launcher's own install code against a local server, so that tests can check the
// resulting files, requests and events. SetUp lays out the data root and must come first; publish
// then writes what the server offers and rebuilds the cached manifest, and install works from
// both. Objects are named by the digest of their bytes on either side, so a test finds one on the
// server, in the store or among the requests from its content alone.
struct PkgFile {
    std::string path;
    std::string bytes;
};

inline std::string sha_of(const std::string& bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

// Deterministic bytes of a given size, different per seed.
inline std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // A 32-bit xorshift generator gives the low byte of each state. The multiplier is odd, so
    // different 32-bit seeds start from different states. Seed 0 starts at 0x92D68CA2 and steps to
    // 0x2B1F4D63, so its first byte is 0x63. With one seed, a shorter result is a prefix of a
    // longer one.
    std::uint32_t x = 2463534242u + seed * 2654435761u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

class PackageFixture : public ReleaseFixture {
protected:
    void SetUp() override {
        ReleaseFixture::SetUp();
        root = dir / "data";
        for (const char* sub : {"config", "cache", "downloads", "staging", "versions", "store", "runtime/locks"})
            fs::create_directories(root / sub);
        AppConfig cfg = default_app_config();
        cfg.manifest_base_url = server->base_url();
        ASSERT_TRUE(save_app_config(root, cfg));
    }

    fs::path release() const { return dir / "release"; }

    // Puts the files' objects on the server and the version's package manifest beside them;
    // `package` replaces the manifest's text when given.
    void publish(const std::string& version, const std::vector<PkgFile>& files, std::optional<std::string> package = {}) {
        // An explicit array, so that a version without files is written as [] and not null.
        Json list = Json::array();
        for (const auto& f : files) {
            const std::string sha = sha_of(f.bytes);
            // Equal contents share one path: two such files leave one object here but two entries
            // in the list.
            write_file(release() / "store" / sha.substr(0, 2) / sha, f.bytes);
            list.push_back({{"path", f.path}, {"size_bytes", f.bytes.size()}, {"sha256", sha}});
        }
        Json m = {{"schema_version", 1}, {"version", version}, {"platform", "windows-x86_64"}, {"files", list}};
        write_file(release() / version / "package.json", package.value_or(m.dump(2)));
        // Keeps the files given even when `package` replaced the manifest's text; publishing a
        // version again replaces its entry.
        versions[version] = files;
        write_cached_manifest();
    }

    void write_cached_manifest() {
        Json list = Json::array();
        // The map gives string order, "1.0.0" before "other". The file is rebuilt whole, so a
        // test's own edits to it are lost at the next publish.
        for (const auto& [v, _] : versions) {
            list.push_back({{"version", v},
                            {"channel", "qa"},
                            {"released_at", "2026-01-01T00:00:00Z"},
                            {"platforms",
                             {{"windows-x86_64", {{"package_manifest", v + "/package.json"}, {"client_exe", client_exe}}}}}});
        }
        Json m = {{"schema_version", 1},
                  {"product", {{"id", "quillhaven"}, {"name", "Quillhaven"}}},
                  {"generated_at", "2026-01-01T00:00:00Z"},
                  {"versions", list}};
        write_file(root / "cache/manifest.json", m.dump());
    }

    Status install(EventLog& ev, const std::string& version, const InstallOptions& options = {}) {
        return install_version(root, *client, cancels, data_size, version, ev.sink(), options);
    }
    // A failed assertion returns from this helper only; the calling test goes on.
    void install_ok(const std::string& version) {
        EventLog ev;
        auto r = install(ev, version);
        ASSERT_TRUE(r) << r.error().display();
    }

    fs::path object(const std::string& bytes) const { return store_object_path(root, sha_of(bytes)); }
    fs::path installed(const std::string& version, const std::string& rel) const {
        return version_dir(root, version) / rel;
    }

    // Requests for store objects, by path.
    std::map<std::string, std::size_t> object_requests() const {
        std::map<std::string, std::size_t> out;
        for (const auto& [path, n] : count_requests_by_path(server->requests()))
            if (path.starts_with("/store/")) out[path] = n;
        return out;
    }
    static std::string object_path_of(const std::string& bytes) {
        const std::string sha = sha_of(bytes);
        return "/store/" + sha.substr(0, 2) + "/" + sha;
    }

    fs::path root;
    // Goes into every version's entry; a change takes effect once write_cached_manifest or publish
    // runs.
    std::string client_exe = "bin/game";
    std::map<std::string, std::vector<PkgFile>> versions;
    CancelMap cancels;
    DataSizeCache data_size;
};

}  // namespace qh::testing
