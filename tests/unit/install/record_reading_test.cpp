// Package manifests and install records are read straight from the text when they are
// well formed; every other text goes through the tree. Both ways must end alike.
#include <gtest/gtest.h>

#include "install/record.hpp"
#include "support/reads_alike.hpp"

namespace qh {
namespace {

// One input text with its expected outcome. The two expectations are independent: direct false
// with a null error means that the direct reading declines the text but the tree still reads it,
// as with the array forms.
struct Case {
    const char* name;
    std::string text;
    bool direct;        // read straight from the text, without the tree
    const char* error;  // nullptr: reads; else a part of the message ("": any)
};

template <class T>
void expect_same_outcome(const Case& c) {
    // Adds the case name to failures raised inside the helper, which could not tell the rows apart
    // otherwise.
    SCOPED_TRACE(c.name);
    // Inside namespace qh this finds qh::testing, not the GoogleTest namespace. The call compares
    // both readings and returns the tree's result, which is then held against the expected error.
    const auto tree = testing::expect_reads_alike<T>(c.text, c.direct);
    if (c.error) {
        // A failed ASSERT leaves only this function, so the caller's loop goes on with the next
        // case.
        ASSERT_FALSE(tree);
        // An empty string is found in any message, so "" asks only for a failure.
        EXPECT_NE(tree.error().message.find(c.error), std::string::npos) << tree.error().message;
    } else {
        EXPECT_TRUE(tree) << tree.error().message;
    }
}

// Path and size are raw JSON text, so the caller supplies the quotes and can pass wrong types.
// Extra fields in more must begin with a comma: a path of "a" with size 1 and more set to ,"x":5
// gives {"path":"a","size_bytes":1,"sha256":"ab","x":5}.
std::string file(const std::string& path, const std::string& size = "4", const std::string& more = "") {
    return R"({"path":)" + path + R"(,"size_bytes":)" + size + R"(,"sha256":"ab")" + more + "}";
}
// The head replaces the default schema_version field entirely and must end in a comma, because
// "version" follows directly. Cases use it to change that number, to add unknown keys or to give a
// key twice.
std::string manifest(const std::string& files, const std::string& head = R"("schema_version":1,)") {
    return "{" + head + R"("version":"1.1.0","platform":"windows-x86_64","files":[)" + files + "]}";
}
// Builds lists inside each other: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RecordReading, PackageManifestsReadAlikeBothWays) {
    // Also the base for the cases with text before, after or cut from a valid manifest. Its short
    // "ab" digests are accepted, since reading checks types and not the form of a digest.
    const std::string plain = manifest(file(R"("a/b.pak")") + "," + file(R"("c.exe")"));
    const Case cases[] = {
        {"plain", plain, true, nullptr},
        {"no files", manifest(""), true, nullptr},
        {"escapes in a path", manifest(file(R"("q\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")")), true, nullptr},
        {"UTF-8 in a path", manifest(file("\"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\"")), true, nullptr},
        {"byte FF in a path", manifest(file("\"a\xff\"")), false, "invalid unicode code point"},
        {"overlong form in a path", manifest(file("\"a\xc0\xaf\"")), false, "invalid unicode code point"},
        {"encoded surrogate in a path", manifest(file("\"a\xed\xa0\x80\"")), false, "invalid unicode code point"},
        {"cut sequence in a path", manifest(file("\"a\xe2\x82\"")), false, ""},
        {"lone surrogate escape", manifest(file(R"("a\ud800")")), false, "surrogate"},
        {"control character in a path", manifest(file("\"a\tb\"")), false, "control character"},
        {"unknown escape", manifest(file(R"("a\x")")), false, "invalid escape"},
        {"escaped key", manifest(R"({"p\u0061th":"a","size_bytes":1,"sha256":"h"})"), true, nullptr},
        {"escaped key given twice", manifest(R"({"path":"a","p\u0061th":"b","size_bytes":1,"sha256":"h"})"), false,
         "duplicate field `path`"},
        {"key given twice in a file", manifest(file(R"("a")", "1", R"(,"size_bytes":2)")), false,
         "duplicate field `size_bytes`"},
        {"key given twice at the top", manifest("", R"("version":"0","schema_version":1,)"), false,
         "duplicate field `version`"},
        {"unknown keys with nested values, twice",
         manifest(file(R"("a")", "1", R"(,"x":{"y":[1,{"z":null}],"\u00e9":"\u0000"},"x":[true,false,-15])"),
                  R"("schema_version":1,"caf\u00e9":{},"caf)" "\xc3\xa9" R"(":"",)"),
         true, nullptr},
        {"a fraction in an unknown value", manifest(file(R"("a")", "1", R"(,"x":-1.5e3)")), false, nullptr},
        {"file in the array form", manifest(R"(["a",1,"h"])"), false, nullptr},
        {"manifest in the array form", R"([1,"1.1.0","windows-x86_64",[]])", false, nullptr},
        {"short array form", R"([1,"1.1.0"])", false, "invalid length 2"},
        {"schema_version at the u32 limit", manifest("", R"("schema_version":4294967295,)"), true, nullptr},
        {"schema_version past the u32 limit", manifest("", R"("schema_version":4294967296,)"), false,
         "invalid value: integer `4294967296`, expected u32"},
        {"size at the u64 limit", manifest(file(R"("a")", "18446744073709551615")), true, nullptr},
        {"size past the u64 limit", manifest(file(R"("a")", "18446744073709551616")), false, "floating point"},
        {"negative size", manifest(file(R"("a")", "-1")), false, "invalid value: integer `-1`, expected u64"},
        {"smallest i64 as a size", manifest(file(R"("a")", "-9223372036854775808")), false, "invalid value"},
        {"minus zero as a size", manifest(file(R"("a")", "-0")), true, nullptr},
        {"size 1.0", manifest(file(R"("a")", "1.0")), false, "invalid type: floating point `1.0`, expected u64"},
        {"size 1e3", manifest(file(R"("a")", "1e3")), false, "floating point"},
        {"size with a leading zero", manifest(file(R"("a")", "01")), false, ""},
        {"size as text", manifest(file(R"("a")", R"("4")")), false, "expected u64"},
        {"null for a size", manifest(file(R"("a")", "null")), false, "invalid type: null, expected u64"},
        {"missing sha256", manifest(R"({"path":"a","size_bytes":1})"), false, "missing field `sha256`"},
        {"missing files", R"({"schema_version":1,"version":"1","platform":"p"})", false, "missing field `files`"},
        {"files not a list", R"({"schema_version":1,"version":"1","platform":"p","files":{}})", false,
         "expected a sequence"},
        {"a file that is a number", manifest("5"), false, "expected struct PackageFile"},
        {"white space around", " \t\r\n" + plain + "\n\t\r ", true, nullptr},
        {"white space between every token",
         "{ \"schema_version\" :\t1 ,\r\n\"version\" : \"1\" , \"platform\" : \"p\" , \"files\" : [ "
         "{ \"path\" : \"a\" , \"size_bytes\" : 0 , \"sha256\" : \"\" } ] }",
         true, nullptr},
        {"form feed before", "\f" + plain, false, ""},
        {"trailing characters", plain + " x", false, "trailing characters"},
        {"a second value", plain + "{}", false, "trailing characters"},
        {"trailing comma in files", manifest(file(R"("a")") + ","), false, ""},
        {"trailing comma in a file", manifest(R"({"path":"a","size_bytes":1,"sha256":"h",})"), false,
         "key must be a string"},
        {"byte-order mark", "\xEF\xBB\xBF" + plain, false, "expected value at line 1 column 1"},
        {"empty text", "", false, "EOF while parsing a value"},
        {"cut short", plain.substr(0, plain.size() - 5), false, "EOF"},
        {"127 levels in an unknown value", manifest("", R"("schema_version":1,"x":)" + nested(127) + ","), true,
         nullptr},
        {"128 levels in an unknown value", manifest("", R"("schema_version":1,"x":)" + nested(128) + ","), false,
         "recursion limit exceeded"},
        {"125 levels inside a file", manifest(file(R"("a")", "1", R"(,"x":)" + nested(125))), true, nullptr},
        {"126 levels inside a file", manifest(file(R"("a")", "1", R"(,"x":)" + nested(126))), false,
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) expect_same_outcome<PackageManifest>(c);

    // What the direct reading gives, byte for byte.
    auto escaped = json::parse_direct<PackageManifest>(cases[2].text);
    // The text comes from the third row of the table by index, so a row added above it would shift
    // this check to another text.
    ASSERT_TRUE(escaped);
    ASSERT_EQ(escaped->files.size(), 1u);
    EXPECT_EQ(escaped->files[0].path, "q\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    auto two = json::parse_direct<PackageManifest>(plain);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->schema_version, 1u);
    EXPECT_EQ(two->version, "1.1.0");
    EXPECT_EQ(two->platform, "windows-x86_64");
    // Size 4 and digest "ab" are the values file() fills in by default.
    EXPECT_EQ(two->files, (std::vector<PackageFile>{{"a/b.pak", 4, "ab"}, {"c.exe", 4, "ab"}}));
    auto limits = json::parse_direct<PackageManifest>(
        manifest(file(R"("a")", "18446744073709551615") + "," + file(R"("b")", "-0"), R"("schema_version":4294967295,)"));
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->schema_version, 4294967295u);
    // Must be exact. Passing through a double would round this value up to 2^64.
    EXPECT_EQ(limits->files[0].size_bytes, 18446744073709551615ull);
    // Minus zero is accepted for an unsigned field and reads as plain 0.
    EXPECT_EQ(limits->files[1].size_bytes, 0u);
}

TEST(RecordReading, InstallRecordsReadAlikeBothWays) {
    // Has no braces and no trailing comma, so each case can close it at once or append fields that
    // start with a comma. The date carries an offset and a fraction to exercise the conversion to
    // UTC further down.
    const std::string head = R"("version":"1.0.0","platform":"windows-x86_64","sha256":"packaged:1",)"
                             R"("installed_at":"2025-01-02T05:04:05.5+02:00","source_url":"https://x/","client_exe":"q.exe")";
    const std::string files = R"(,"files":[{"path":"a","size_bytes":1,"sha256":"h"}])";
    // server_exe and files may both be left out, but null is accepted only for server_exe; a null
    // files is an error. The array form gives the fields by position and is left to the tree.
    // Month 13 shows that the date is checked as a date and not just as text.
    const Case cases[] = {
        {"archive form", "{" + head + "}", true, nullptr},
        {"packaged form", "{" + head + files + "}", true, nullptr},
        {"server_exe null", "{" + head + R"(,"server_exe":null)" + files + "}", true, nullptr},
        {"server_exe given", "{" + head + R"(,"server_exe":"S/s.exe")" + "}", true, nullptr},
        {"server_exe a number", "{" + head + R"(,"server_exe":5)" + "}", false, "expected a string"},
        {"server_exe misspelt null", "{" + head + R"(,"server_exe":nul)" + "}", false, ""},
        {"files null", "{" + head + R"(,"files":null)" + "}", false, "invalid type: null, expected a sequence"},
        {"no date", R"({"version":"1","platform":"p","sha256":"s","source_url":"u","client_exe":"c"})", false,
         "missing field `installed_at`"},
        {"date not a date", R"({"version":"1","platform":"p","sha256":"s","installed_at":"2025-13-01T00:00:00Z",)"
                            R"("source_url":"u","client_exe":"c"})",
         false, ""},
        {"date a number", R"({"version":"1","platform":"p","sha256":"s","installed_at":0,)"
                          R"("source_url":"u","client_exe":"c"})",
         false, "expected an RFC 3339 date-time"},
        {"array form", R"(["1","p","s","2025-01-02T03:04:05Z","u","c",null,[]])", false, nullptr},
        {"not a record", R"("text")", false, "expected struct InstallRecord"},
    };
    for (const auto& c : cases) expect_same_outcome<InstallRecord>(c);

    auto r = json::parse_direct<InstallRecord>("{" + head + R"(,"server_exe":"S/s.exe")" + files + "}");
    ASSERT_TRUE(r);
    // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC, written with three fraction digits.
    EXPECT_EQ(format_rfc3339(r->installed_at), "2025-01-02T03:04:05.500Z");
    EXPECT_EQ(r->server_exe, "S/s.exe");
    EXPECT_EQ(r->files, (std::vector<PackageFile>{{"a", 1, "h"}}));
    // A record without the two optional fields: the list comes back empty and server_exe unset,
    // not as an empty string.
    auto archive = json::parse_direct<InstallRecord>("{" + head + "}");
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->files.empty());
    EXPECT_EQ(archive->server_exe, std::nullopt);
}

// Round trip at scale: what the launcher writes must be readable by the direct way and come back
// equal, both as an install record and as a package manifest.
TEST(RecordReading, HundredThousandFilesReadBackIdentical) {
    InstallRecord r;
    r.version = "1.1.0";
    r.platform = "windows-x86_64";
    r.sha256 = "packaged:100000";
    r.installed_at = *parse_rfc3339("2025-01-02T03:04:05.123456789Z");
    r.source_url = "https://r.example/1.1.0/package.json";
    r.client_exe = "Quillhaven.exe";
    r.server_exe = "Server/QuillhavenServer.exe";
    r.files.reserve(100'000);
    // Fragments that strain the writer's escaping and the reader's decoding: nothing at all,
    // two-byte UTF-8, a quote with a backslash, a tab, and a four-byte character. They take turns
    // by i % 5.
    const char* odd[] = {"", "caf\xc3\xa9 ", "q\"\\", "tab\t", "\xf0\x9f\x98\x80"};
    for (std::size_t i = 0; i < 100'000; ++i) {
        // The index in the file name keeps every path unique. For i = 5 the path is
        // data/d5/e5/f5.bin, the size 5 * 4099 = 20495 and the digest 64 times '5'. Every third
        // entry adds a huge constant, so i = 3 gives 18446744073709012297, a twenty-digit size.
        // The unsigned sum wraps past 2^64 from i = 135 on, where it gives 1749; any value serves,
        // as only the round trip counts.
        r.files.push_back({"data/d" + std::to_string(i % 97) + "/e" + std::to_string(i % 13) + "/" + odd[i % 5] +
                               "f" + std::to_string(i) + ".bin",
                           i * 4099 + (i % 3 == 0 ? 18446744073709000000ull : 0), std::string(64, "0123456789abcdef"[i % 16])});
    }
    const std::string text = write_install_record(r);
    const auto direct = json::parse_direct<InstallRecord>(text);
    // The tree would still read the text correctly, so without this check a change in the writer's
    // output could lose the direct reading unnoticed.
    ASSERT_TRUE(direct) << "the written form is left to the tree";
    // EXPECT_EQ would print both records on a mismatch, with all their files.
    EXPECT_TRUE(*direct == r);
    // The same text through the ordinary entry point, which must give the same record as the
    // direct call.
    auto back = read_install_record(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == r);

    // Takes over the same file list, so the odd paths and large sizes go through the manifest type
    // as well.
    PackageManifest m{1, r.version, r.platform, r.files};
    const std::string body = json::dump_pretty(m);
    // The pretty-printed form has to be within reach of the direct reading too, not only the
    // compact texts built above.
    ASSERT_TRUE(json::parse_direct<PackageManifest>(body));
    auto read = read_package_manifest(body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == m);
}

}  // namespace
}  // namespace qh
