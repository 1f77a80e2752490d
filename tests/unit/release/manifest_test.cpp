/*
 * Checks how manifest text becomes a Manifest and how a Manifest is written back as JSON. Many
 * tests take the document from valid_manifest(), change it and send it through
 * parse_and_validate_manifest. Error kind and text then show which stage refused it: the size
 * limit, the reading of the JSON, or the rules for versions, platforms and the launcher. Where
 * repeated keys, stray bytes or number spelling matter, the text is put together by hand. The
 * closing tests cover writing, the digest check and the platform lookup on their own.
 */
#include "release/manifest.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "data/paths.hpp"

namespace qh {
namespace {

using Json = nlohmann::ordered_json;

// Right in form, 64 lowercase hex characters, which is what the digest check looks at.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
// The closing slash matters: a relative file such as builds/1.2.0/game.zip resolves below the last
// folder, whereas without the slash it would replace that folder's name.
constexpr const char* kBase = "https://releases.example/tooling/releases/";

// The two versions cover the two forms of an artifact: 1.2.0 has an archive with file, size_bytes
// and sha256, and 1.1.0 has a package_manifest. A new value is built on each call, so a change
// made by one case cannot reach the next. Tests rely on details here, such as the position of each
// version and the size 123.
Json valid_manifest() {
    // The raw string is closed and reopened around each digest; the quotation marks next to the
    // joints belong to the JSON. Raw text keeps both backslashes in builds\\1.1.0, and JSON then
    // reads each pair as one.
    return Json::parse(R"({
      "schema_version": 1,
      "product": {"id": "quillhaven", "name": "Quillhaven"},
      "generated_at": "2025-01-02T12:00:00+02:00",
      "channels": {"qa": {"latest_version": "1.2.0"}},
      "versions": [
        {"version": "1.2.0", "channel": "qa", "released_at": "2025-01-02T10:00:00Z",
         "platforms": {"windows-x86_64": {"file": "builds/1.2.0/game.zip", "size_bytes": 123,
                                          "sha256": ")" + kShaA + R"(", "client_exe": "Quillhaven.exe",
                                          "server_exe": "Server/QuillhavenServer.exe"}}},
        {"version": "1.1.0", "channel": "stable", "released_at": "2025-01-01T10:00:00.5Z", "yanked": true,
         "platforms": {"windows-x86_64": {"package_manifest": "builds\\1.1.0\\package.json",
                                          "client_exe": "bin\\Quillhaven.exe"}}}
      ],
      "launcher": {"latest_version": "0.8.0",
                   "platforms": {"windows-x86_64": {"file": "launcher/setup.exe", "size_bytes": 99,
                                                    "sha256": ")" + kShaB + R"("}}}
    })");
}

// Goes through text, so the reader under test sees what it would get from a file. `base` must be a
// URL that parses, since the result is dereferenced unchecked.
Result<Manifest> parse_json(const Json& j, const char* base = kBase) {
    return parse_and_validate_manifest(j.dump(), *Url::parse(base));
}
// For bodies that a Json value cannot carry, such as repeated keys, a byte-order mark or trailing
// text.
Result<Manifest> parse_text(std::string_view text) { return parse_and_validate_manifest(text, *Url::parse(kBase)); }

// Returns a reference into `m`, so an assignment changes the document itself. `version` is a
// position in the array: 0 is 1.2.0 and 1 is 1.1.0.
Json& win(Json& m, int version = 0) { return m["versions"][version]["platforms"]["windows-x86_64"]; }
// Asks the validator for its own sentence, so expectations follow a change of wording. Use it only
// with a path that is refused, because an accepted one has no error to read.
std::string path_msg(std::string_view p) { return validate_relative_path(p).error(); }

TEST(Manifest, ValidManifestReadsAsWritten) {
    auto m = parse_json(valid_manifest());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->schema_version, 1u);
    ASSERT_EQ(m->versions.size(), 2u);
    EXPECT_EQ(m->versions[1].version, "1.1.0");
    EXPECT_TRUE(m->versions[1].yanked);
    // 1.2.0 has no `yanked` key, so this is the default.
    EXPECT_FALSE(m->versions[0].yanked);
    const PlatformArtifact* a = lookup_platform_artifact(m->versions[0].platforms);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size_bytes, 123u);
    EXPECT_EQ(a->file, "builds/1.2.0/game.zip");  // unresolved
    // One backslash between the parts, as decoded from the JSON: reading does not turn it into a
    // slash.
    EXPECT_EQ(m->versions[1].platforms.at("windows-x86_64").package_manifest, "builds\\1.1.0\\package.json");
    ASSERT_TRUE(m->launcher);
    EXPECT_EQ(m->launcher->platforms.at("windows-x86_64").size_bytes, 99u);
}

// One change to the valid manifest per failure, in the order the checks run.
TEST(Manifest, EachFailureHasItsKindAndMessage) {
    struct Case {
        const char* name;
        // Gets a fresh valid manifest and makes it fail.
        std::function<void(Json&)> change;
        ErrorKind kind;
        std::string message;  // exact display text for invalid_manifest; a part of it for json
    };
    // Start of the messages about the artifact of 1.2.0. Rows that change 1.1.0 or the launcher
    // write out their own prefix.
    const std::string v = "version 1.2.0 platform windows-x86_64: ";
    const Case cases[] = {
        {"versions missing", [](Json& m) { m.erase("versions"); }, ErrorKind::Json, "missing field `versions`"},
        {"schema 2", [](Json& m) { m["schema_version"] = 2; }, ErrorKind::InvalidManifest,
         "unsupported schema_version 2 (launcher supports up to 1)"},
        {"no versions", [](Json& m) { m["versions"] = Json::array(); }, ErrorKind::InvalidManifest,
         "manifest contains no versions"},
        {"empty version", [](Json& m) { m["versions"][1]["version"] = ""; }, ErrorKind::InvalidManifest,
         "version '': invalid semver: empty string, expected a semver version"},
        {"bad version", [](Json& m) { m["versions"][0]["version"] = "v1.2"; }, ErrorKind::InvalidManifest,
         "version 'v1.2': invalid semver: unexpected character 'v' while parsing major version number"},
        {"client_exe", [](Json& m) { win(m)["client_exe"] = "../Quillhaven.exe"; }, ErrorKind::InvalidManifest,
         v + "client_exe: " + path_msg("../Quillhaven.exe")},
        {"client_exe ./", [](Json& m) { win(m)["client_exe"] = "./"; }, ErrorKind::InvalidManifest,
         v + "client_exe: names no file: ./"},
        {"client_exe .", [](Json& m) { win(m)["client_exe"] = "."; }, ErrorKind::InvalidManifest,
         v + "client_exe: names no file: ."},
        {"client_exe bin/.", [](Json& m) { win(m)["client_exe"] = "bin/."; }, ErrorKind::InvalidManifest,
         v + "client_exe: names no file: bin/."},
        {"client_exe bin\\", [](Json& m) { win(m)["client_exe"] = "bin\\"; }, ErrorKind::InvalidManifest,
         v + "client_exe: names no file: bin\\"},
        {"server_exe ./", [](Json& m) { win(m)["server_exe"] = "./"; }, ErrorKind::InvalidManifest,
         v + "server_exe: names no file: ./"},
        {"server_exe outside", [](Json& m) { win(m)["server_exe"] = "../server"; }, ErrorKind::InvalidManifest,
         v + "server_exe: " + path_msg("../server")},
        {"size missing", [](Json& m) { win(m).erase("size_bytes"); }, ErrorKind::InvalidManifest,
         v + "archive fields must include `file`, `size_bytes`, and `sha256` together"},
        {"size alone",
         [](Json& m) {
             // size_bytes stays behind alone. One or two of the three archive fields count as an
             // incomplete archive, not as a missing one.
             win(m).erase("file");
             win(m).erase("sha256");
         },
         ErrorKind::InvalidManifest, v + "archive fields must include `file`, `size_bytes`, and `sha256` together"},
        {"only client_exe",
         [](Json& m) {
             // With all three gone and no package_manifest, the entry has no source at all, which
             // has a message of its own.
             for (auto k : {"file", "size_bytes", "sha256"}) win(m).erase(k);
         },
         ErrorKind::InvalidManifest, v + "needs either `file` (with size_bytes + sha256) or `package_manifest`"},
        {"sha upper", [](Json& m) { win(m)["sha256"] = std::string(64, 'A'); }, ErrorKind::InvalidManifest,
         v + "sha256 must be lowercase hex"},
        {"sha short", [](Json& m) { win(m)["sha256"] = std::string(63, 'a'); }, ErrorKind::InvalidManifest,
         v + "sha256 must be 64 hex chars (got 63)"},
        {"file path", [](Json& m) { win(m)["file"] = "/abs/game.zip"; }, ErrorKind::InvalidManifest,
         v + "file: " + path_msg("/abs/game.zip")},
        {"file unresolvable", [](Json& m) { win(m)["file"] = "https://bad host/game.zip"; }, ErrorKind::Url, ""},
        {"file http", [](Json& m) { win(m)["file"] = "http://cdn.example/game.zip"; }, ErrorKind::InvalidManifest,
         v + "only https:// URLs allowed (got http)"},
        {"package path", [](Json& m) { win(m, 1)["package_manifest"] = "..\\package.json"; },
         ErrorKind::InvalidManifest,
         "version 1.1.0 platform windows-x86_64: package_manifest: " + path_msg("..\\package.json")},
        {"package http", [](Json& m) { win(m, 1)["package_manifest"] = "http://cdn.example/p.json"; },
         ErrorKind::InvalidManifest, "version 1.1.0 platform windows-x86_64: only https:// URLs allowed (got http)"},
        {"package unresolvable", [](Json& m) { win(m, 1)["package_manifest"] = "https://bad host/p.json"; },
         ErrorKind::Url, ""},
        {"launcher version", [](Json& m) { m["launcher"]["latest_version"] = "latest"; }, ErrorKind::InvalidManifest,
         "launcher.latest_version 'latest': invalid semver: unexpected character 'l' while parsing major version "
         "number"},
        {"launcher file", [](Json& m) { m["launcher"]["platforms"]["windows-x86_64"]["file"] = "../setup.exe"; },
         ErrorKind::InvalidManifest, "launcher platform windows-x86_64: file: " + path_msg("../setup.exe")},
        {"launcher sha", [](Json& m) { m["launcher"]["platforms"]["windows-x86_64"]["sha256"] = "abc"; },
         ErrorKind::InvalidManifest, "launcher platform windows-x86_64: sha256 must be 64 hex chars (got 3)"},
        {"launcher unresolvable",
         [](Json& m) { m["launcher"]["platforms"]["windows-x86_64"]["file"] = "https://bad host/s.exe"; },
         ErrorKind::Url, ""},
        {"launcher http",
         [](Json& m) { m["launcher"]["platforms"]["windows-x86_64"]["file"] = "http://cdn.example/s.exe"; },
         ErrorKind::InvalidManifest, "launcher platform windows-x86_64: only https:// URLs allowed (got http)"},
    };
    for (const auto& c : cases) {
        Json m = valid_manifest();
        c.change(m);
        auto r = parse_json(m);
        // Ends the test at once, since the lines below read the error.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
        // Other kinds are searched for a part of the text. The Url rows give an empty part, which
        // is found in any text, so for them the kind alone is tested.
        if (c.kind == ErrorKind::InvalidManifest) EXPECT_EQ(r.error().text(), c.message) << c.name;
        else EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// Blocks that plant several faults expect the message of the one checked first, so moving a check
// inside the validator changes a result here. The last two blocks deal with an entry that has both
// forms and with the base URL.
TEST(Manifest, FirstFailureInWalkingOrderIsReported) {
    {  // digest before path in an archive entry
        Json m = valid_manifest();
        win(m)["sha256"] = "x";
        // Either fault alone would fail. The digest is reported although the path is wrong too.
        win(m)["file"] = "../game.zip";
        EXPECT_EQ(parse_json(m).error().text(), "version 1.2.0 platform windows-x86_64: sha256 must be 64 hex chars (got 1)");
    }
    {  // path before digest in a launcher entry
        Json m = valid_manifest();
        m["launcher"]["platforms"]["windows-x86_64"]["sha256"] = "x";
        // The same pair of faults as above, with the opposite winner: launcher entries have their
        // own order of checks.
        m["launcher"]["platforms"]["windows-x86_64"]["file"] = "../setup.exe";
        EXPECT_EQ(parse_json(m).error().text(), "launcher platform windows-x86_64: file: " + path_msg("../setup.exe"));
    }
    {  // platform keys in ascending order, whatever the document order
        Json m = valid_manifest();
        win(m)["client_exe"] = "";
        // ordered_json keeps insertion order, so linux-x86_64 stands last in the text. It is still
        // reported first, because l sorts before w, and the empty client_exe of the Windows entry
        // is not reached.
        m["versions"][0]["platforms"]["linux-x86_64"] = Json{{"client_exe", "q"}};
        EXPECT_EQ(parse_json(m).error().text(),
                  "version 1.2.0 platform linux-x86_64: needs either `file` (with size_bytes + sha256) or "
                  "`package_manifest`");
    }
    {  // versions in document order, the launcher block last
        Json m = valid_manifest();
        m["launcher"]["latest_version"] = "x";
        win(m, 1)["client_exe"] = "";
        // Planted last but reported first. An empty digest counts as present with length 0, not as
        // a missing field, hence "got 0".
        win(m, 0)["sha256"] = "";
        EXPECT_EQ(parse_json(m).error().text(), "version 1.2.0 platform windows-x86_64: sha256 must be 64 hex chars (got 0)");
    }
    {  // the archive triple and the package manifest are both checked
        Json m = valid_manifest();
        // 1.2.0 now has both forms, which is allowed. The http address set afterwards is still
        // found, so a valid archive does not end the checks for that entry.
        win(m)["package_manifest"] = "pkg/package.json";
        EXPECT_TRUE(parse_json(m));
        win(m)["package_manifest"] = "http://cdn.example/p.json";
        EXPECT_EQ(parse_json(m).error().text(), "version 1.2.0 platform windows-x86_64: only https:// URLs allowed (got http)");
    }
    {  // a base URL that is not https fails every archive entry with its scheme
        // The manifest is unchanged; its relative file takes the scheme of the base when it is
        // resolved.
        auto r = parse_json(valid_manifest(), "http://releases.example/r/");
        EXPECT_EQ(r.error().text(), "version 1.2.0 platform windows-x86_64: only https:// URLs allowed (got http)");
    }
}

// A parsed Manifest therefore does not promise a known channel, unique version texts, a readable
// latest_version in a channel or a filled-in product. Code that needs one of these must check it
// itself.
TEST(Manifest, UncheckedFieldsPass) {
    Json m = valid_manifest();
    m["versions"][0]["channel"] = "no-such-channel";
    m["versions"][1]["version"] = "1.2.0";       // repeated version text
    m["channels"]["qa"]["latest_version"] = "not a version";
    m["product"] = Json{{"id", ""}, {"name", ""}};
    auto r = parse_json(m);
    ASSERT_TRUE(r) << r.error().display();
    // Entries with the same version text are both kept, not merged.
    EXPECT_EQ(r->versions.size(), 2u);
}

TEST(Manifest, SizeLimitComesFirst) {
    std::string body = valid_manifest().dump();
    // Fills the body to exactly the limit, which still passes; the one space pushed below makes it
    // too large.
    body.resize(kMaxManifestBytes, ' ');  // trailing white space is allowed
    EXPECT_TRUE(parse_text(body));
    body.push_back(' ');
    auto r = parse_text(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest);
    EXPECT_EQ(r.error().text(), "manifest too large: 1048577 bytes > 1048576 max");
    // These bytes are not JSON, yet the message is about size, so the limit is applied before the
    // text is read. The count is 1048576 + 10.
    auto junk = parse_text(std::string(kMaxManifestBytes + 10, '\x01'));
    EXPECT_EQ(junk.error().text(), "manifest too large: 1048586 bytes > 1048576 max");
}

TEST(Manifest, ReadingRules) {
    // Some cases patch this text. The first "123" in it is the size_bytes of 1.2.0, so cutting
    // there replaces that number with a spelling Json would not write itself. A change to
    // valid_manifest() that puts 123 earlier would break those cases.
    const std::string good = valid_manifest().dump();
    struct Case {
        const char* name;
        std::string body;
        // "?" stands for a failure of kind Json whose wording is left open.
        std::string message_part;  // empty: must pass
    };
    // Makes a changed manifest into text, so that edited documents and hand-made bodies fit the
    // same table.
    auto with = [&](std::function<void(Json&)> f) {
        Json m = valid_manifest();
        f(m);
        return m.dump();
    };
    // Dropping the first character of `good` removes its opening brace, so the `versions` put in
    // front becomes the first of two in one object. Numbers are tested at their edges: UINT64_MAX
    // passes and one more fails, and 4294967296 is one more than 32 bits hold. Null is accepted
    // for launcher but refused for channels, yanked and client_exe. A record may also be an array
    // of its fields in order, but only with the exact number of them.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + good, "?"},
        {"duplicate versions", R"({"versions": [], )" + good.substr(1), "duplicate field `versions`"},
        {"trailing text", good + " x", "trailing characters"},
        {"surrounding white space", " \t\r\n" + good + "\n\t ", ""},
        {"unknown keys", with([](Json& m) { m["extra"] = Json{{"versions", Json::array({1, nullptr})}}; }), ""},
        {"launcher null", with([](Json& m) { m["launcher"] = nullptr; }), ""},
        {"channels null", with([](Json& m) { m["channels"] = nullptr; }), "invalid type: null"},
        {"yanked null", with([](Json& m) { m["versions"][0]["yanked"] = nullptr; }), "invalid type: null"},
        {"client_exe null", with([](Json& m) { win(m)["client_exe"] = nullptr; }), "invalid type: null"},
        {"size_bytes null pairs with no file", with([](Json& m) { win(m)["size_bytes"] = nullptr; }),
         "archive fields must include"},
        {"size fraction", with([](Json& m) { win(m)["size_bytes"] = 1.0; }), "invalid type"},
        {"size exponent", good.substr(0, good.find("123")) + "1e2" + good.substr(good.find("123") + 3), "invalid type"},
        {"size negative", with([](Json& m) { win(m)["size_bytes"] = -1; }), "invalid value"},
        {"size u64 max", with([](Json& m) { win(m)["size_bytes"] = UINT64_MAX; }), ""},
        {"size over u64", good.substr(0, good.find("123")) + "18446744073709551616" + good.substr(good.find("123") + 3),
         "?"},
        {"schema over u32", with([](Json& m) { m["schema_version"] = 4294967296ull; }), "invalid value"},
        {"schema 0", with([](Json& m) { m["schema_version"] = 0; }), ""},
        {"date without offset", with([](Json& m) { m["generated_at"] = "2025-01-02T12:00:00"; }), "date-time"},
        {"date as number", with([](Json& m) { m["versions"][0]["released_at"] = 5; }), "invalid type"},
        {"record as array", with([](Json& m) { m["product"] = Json::array({"quillhaven", "Quillhaven"}); }), ""},
        {"record array short", with([](Json& m) { m["product"] = Json::array({"quillhaven"}); }), "invalid length"},
        {"record array long", with([](Json& m) { m["product"] = Json::array({"a", "b", "c"}); }), "?"},
        {"key case", with([](Json& m) { win(m)["Client_exe"] = win(m)["client_exe"]; win(m).erase("client_exe"); }),
         "missing field `client_exe`"},
        {"not an object", "[1]", "?"},
    };
    for (const auto& c : cases) {
        auto r = parse_text(c.body);
        // An empty part means the body must pass; there is then no error to look at, so the loop
        // moves on.
        if (c.message_part.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // The null size_bytes reads as an absent field, so the JSON stage succeeds and the rule
        // that the three archive fields come together refuses it. The other failing rows stop
        // while the JSON is read.
        if (c.message_part == "archive fields must include") {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidManifest) << c.name;
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name << ": " << r.error().display();
        }
        if (c.message_part != "?") {
            EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << c.name << ": " << r.error().text();
        }
    }
}

TEST(Manifest, RepeatedPlatformKeyKeepsTheLaterEntryUnchecked) {
    // Written by hand because a Json object holds a key once. The later entry replaces the earlier
    // one during reading, before paths are checked, so "../bad" is never refused. Record fields
    // behave differently: a second `versions` is an error, as ReadingRules shows.
    std::string body = R"({"schema_version":1,"product":{"id":"q","name":"Q"},"generated_at":"2025-01-01T00:00:00Z",
      "versions":[{"version":"1.0.0","released_at":"2025-01-01T00:00:00Z","platforms":{
        "windows-x86_64":{"client_exe":"../bad"},
        "windows-x86_64":{"package_manifest":"p.json","client_exe":"good.exe"}}}]})";
    auto r = parse_text(body);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->versions[0].platforms.size(), 1u);
    EXPECT_EQ(r->versions[0].platforms.at("windows-x86_64").client_exe, "good.exe");
}

TEST(Manifest, WrittenForThePageInDeclarationOrderWithNulls) {
    // The keys are shuffled, `a` follows windows-x86_64, and `zzz` is unknown. The expected text
    // has a fixed key order, sorted platforms and no `zzz`, so the output does not depend on how
    // the source was laid out.
    std::string body = R"({"versions":[{"platforms":{"windows-x86_64":{"client_exe":"q.exe","package_manifest":"p.json"},
        "a":{"client_exe":"a.exe","package_manifest":"a.json"}},
        "released_at":"2025-03-01T00:30:00.250+01:00","version":"1.0.0-rc.1+b.2","zzz":1}],
      "generated_at":"2025-01-02T12:00:00+02:00","product":{"name":"Q","id":"q"},"schema_version":0})";
    auto r = parse_text(body);
    ASSERT_TRUE(r) << r.error().display();
    // Times are written in UTC: 12:00 at +02:00 becomes 10:00Z, and half past midnight on 1 March
    // at +01:00 becomes 23:30 on 28 February. Whole seconds get no fraction. Absent optional
    // fields appear as null, while absent channels become {} and an absent yanked becomes false,
    // so a reader finds every key.
    EXPECT_EQ(write_manifest(*r).dump(),
              R"({"schema_version":0,"product":{"id":"q","name":"Q"},"generated_at":"2025-01-02T10:00:00Z",)"
              R"("channels":{},"versions":[{"version":"1.0.0-rc.1+b.2","channel":null,)"
              R"("released_at":"2025-02-28T23:30:00.250Z","release_notes_md":null,"yanked":false,"platforms":{)"
              R"("a":{"file":null,"size_bytes":null,"sha256":null,"package_manifest":"a.json","client_exe":"a.exe","server_exe":null},)"
              R"("windows-x86_64":{"file":null,"size_bytes":null,"sha256":null,"package_manifest":"p.json","client_exe":"q.exe","server_exe":null}}}],)"
              R"("launcher":null})");
    auto full = parse_json(valid_manifest());
    ASSERT_TRUE(full);
    Json written = write_manifest(*full);
    // A fraction is written with three digits: .5 in the source becomes .500.
    EXPECT_EQ(written["versions"][1]["released_at"], "2025-01-01T10:00:00.500Z");
    EXPECT_EQ(written["launcher"]["platforms"]["windows-x86_64"]["size_bytes"], 99);
}

TEST(Manifest, WrittenForThePageWithoutCredentialsInLocations) {
    auto full = parse_json(valid_manifest());
    ASSERT_TRUE(full);
    // Set on the parsed Manifest directly, past the validator, so the test concerns writing alone.
    auto& a = full->versions[0].platforms.at("windows-x86_64");
    a.file = "https://u:pw@cdn.example/game.zip?token=T&v=1";
    a.package_manifest = "1.0.0/package.json";
    ASSERT_TRUE(full->launcher);
    full->launcher->platforms.at("windows-x86_64").file = "https://u:pw@cdn.example/setup";
    const Json written = write_manifest(*full);
    const Json& shown = written["versions"][0]["platforms"]["windows-x86_64"];
    // The user and password together become ***, and so does the value of token; host, path and
    // the harmless v=1 stay readable. The written text is for display and cannot stand in for the
    // location held in the Manifest.
    EXPECT_EQ(shown["file"], "https://***@cdn.example/game.zip?token=***&v=1");
    // A relative path comes out unchanged.
    EXPECT_EQ(shown["package_manifest"], "1.0.0/package.json");
    EXPECT_EQ(written["launcher"]["platforms"]["windows-x86_64"]["file"], "https://***@cdn.example/setup");
    // Searches the whole document, so a password written under some other key would show as well.
    EXPECT_EQ(written.dump().find("pw@"), std::string::npos);
}

TEST(Manifest, Sha256Text) {
    // none means the text is accepted; otherwise the result is the sentence that validation puts
    // after its prefix.
    EXPECT_EQ(check_sha256_text(kShaA), std::nullopt);
    EXPECT_EQ(check_sha256_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), std::nullopt);
    EXPECT_EQ(check_sha256_text(""), "sha256 must be 64 hex chars (got 0)");
    // The length is checked before the characters and has its own message: 65 valid hex digits are
    // refused for their number, whereas the cases below have 64 bytes and fail on a character.
    EXPECT_EQ(check_sha256_text(std::string(65, 'a')), "sha256 must be 64 hex chars (got 65)");
    // Length counts bytes: 62 ASCII characters and one two-byte character make 64.
    EXPECT_EQ(check_sha256_text(std::string(62, 'a') + "\xc3\xa9"), "sha256 must be lowercase hex");
    EXPECT_EQ(check_sha256_text(std::string(63, 'a') + "g"), "sha256 must be lowercase hex");
    // F is a hex digit but not a lowercase one, so it gets the same message as g.
    EXPECT_EQ(check_sha256_text(std::string(63, 'a') + "F"), "sha256 must be lowercase hex");
}

TEST(Manifest, LookupPlatformArtifactIsExact) {
    PlatformMap platforms;
    // Indexing creates the entry. These two keys miss the wanted one by a capital letter and by a
    // trailing space, and the lookup must neither fold case nor trim.
    platforms["Windows-x86_64"].client_exe = "a";
    platforms["windows-x86_64 "].client_exe = "b";
    EXPECT_EQ(lookup_platform_artifact(platforms), nullptr);
    // Added beside the near misses, so the value "c" proves that the exact key was chosen.
    platforms["windows-x86_64"].client_exe = "c";
    ASSERT_NE(lookup_platform_artifact(platforms), nullptr);
    EXPECT_EQ(lookup_platform_artifact(platforms)->client_exe, "c");
}

}  // namespace
}  // namespace qh
