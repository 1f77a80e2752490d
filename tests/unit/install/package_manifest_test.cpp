// The package manifest's checks that stand between the release host and the version folder.
#include "install/package_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace qh {
namespace {

// Digests of full SHA-256 length in hex, different from each other, so that two entries can agree
// or clash on their object.
const std::string kA(64, 'a'), kB(64, 'b');

// A manifest of `files`, each (path as JSON text, digest).
std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string list;
    for (const auto& [path, sha] : files) {
        if (!list.empty()) list += ',';
        list += fmt::format(R"({{"path":{},"size_bytes":1,"sha256":"{}"}})", path, sha);
    }
    return fmt::format(R"({{"schema_version":1,"version":"1.0.0","platform":"windows-x86_64","files":[{}]}})", list);
}

// The launcher's own record, control characters in a path, and one path with two objects.
TEST(PackageManifestChecks, RefusesWhatWouldTakeTheLaunchersFilesOrNeverVerify) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        const char* error;  // nullptr: accepted
    };
    // Paths are compared in normalised form but quoted in the error as they were given: "./bin//a"
    // clashes with "bin/a", and ".\.install.json" counts as the record. Only the first path
    // component is held against the record's name, so "sub/.install.json" passes. The control
    // character rows sit on the edges of the rule, with U+001F and U+007F refused and U+0080
    // accepted. For a clash, the digest listed first is named first.
    const Case cases[] = {
        {"the install record", {{R"("bin/game")", kA}, {R"(".install.json")", kB}},
         R"(file path ".install.json": the launcher keeps .install.json for itself)"},
        {"the install record, written apart", {{R"("./.install.json")", kB}},
         R"(file path "./.install.json": the launcher keeps .install.json for itself)"},
        {"the install record, backslashed", {{R"(".\\.install.json")", kB}},
         R"(file path ".\\.install.json": the launcher keeps .install.json for itself)"},
        {"a folder in the record's place", {{R"(".install.json/x")", kB}},
         R"(file path ".install.json/x": the launcher keeps .install.json for itself)"},
        {"a record's name deeper down is the game's", {{R"("sub/.install.json")", kA}}, nullptr},
        {"a name that starts as the record's", {{R"(".install.json.bak")", kA}}, nullptr},
        {"U+0001", {{R"("a\u0001b")", kA}}, R"(file path "a\u{1}b": contains the control character U+0001)"},
        {"a tab", {{R"("a\tb")", kA}}, R"(file path "a\tb": contains the control character U+0009)"},
        {"a line feed in a folder", {{R"("d\n/x")", kA}}, R"(file path "d\n/x": contains the control character U+000A)"},
        {"U+001F", {{R"("a\u001f")", kA}}, R"(file path "a\u{1f}": contains the control character U+001F)"},
        {"U+007F", {{R"("\u007fx")", kA}}, R"(file path "\u{7f}x": contains the control character U+007F)"},
        {"U+0080 is no control character of the rule", {{R"("a\u0080b")", kA}}, nullptr},
        {"the first bad entry in manifest order",
         {{R"("ok")", kA}, {R"("c\u0002")", kA}, {R"(".install.json")", kA}},
         R"(file path "c\u{2}": contains the control character U+0002)"},
        {"one path, two objects",
         {{R"("bin/a")", kA}, {R"("bin/b")", kA}, {R"("bin/a")", kB}},
         R"(file path "bin/a" is listed twice with different sha256: )"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa and "
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"one path, two objects, written apart",
         {{R"("bin/a")", kA}, {R"("./bin//a")", kB}},
         R"(file path "./bin//a" is listed twice with different sha256: )"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa and "
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"one path twice with one object", {{R"("bin/a")", kA}, {R"("bin/b")", kB}, {R"("bin//a")", kA}}, nullptr},
        {"one object under two paths", {{R"("bin/a")", kA}, {R"("bin/b")", kA}}, nullptr},
    };
    for (const auto& c : cases) {
        // The expected version equals the one manifest() writes, so a version mismatch can never
        // be what decides a case.
        auto r = read_checked_manifest(manifest(c.files), "1.0.0");
        if (!c.error) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // touched on an accepted manifest.
            EXPECT_TRUE(r) << c.what << ": " << r.error().display();
            continue;
        }
        if (r) {
            ADD_FAILURE() << c.what << ": accepted";
            // An accepted manifest has no error to inspect, so the case ends here and the rest of
            // the table still runs.
            continue;
        }
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace qh
