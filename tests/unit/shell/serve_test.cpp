/*
 * Checks how page files get from the embedded table to the web view: decoding by exact path,
 * choosing a file for a request, and recognising the application's own origin. Most of it runs on
 * a small made-up page, where requests go through shell::serve_asset and the result is compared
 * with what AssetProvider decodes. EmbeddedAssets instead compares the real table with the page
 * build on disk, so it needs that build folder to be present.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/assets.hpp"
#include "shell/serve.hpp"
#include "unit/shell/asset_fixture.hpp"

namespace qh {
namespace {

// The twelve entries cover the lookup forms and content types used below. "/assets/broken.js" is
// the one whose stream does not decode.
test::AssetFixture page() {
    return test::AssetFixture({
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/about.html", "<p>about page</p>"},
        {"/docs/index.html", "<p>docs index</p>"},
        {"/assets/index-AbC123.js", "console.log(1)"},
        {"/assets/index-AbC123.css", "body{}"},
        {"/assets/Cinzel-Regular-x1.ttf", "ttf bytes"},
        {"/assets/icon-Z9.png", "png bytes"},
        {"/assets/font.woff2", "woff2 bytes"},
        {"/assets/data.json", "{}"},
        {"/assets/logo.svg", "<svg/>"},
        {"/assets/broken.js", "<corrupt>"},
        {"/assets/blob", "no extension"},
    });
}

TEST(AssetServing, RulesAndContentTypes) {
    auto fixture = page();
    AssetProvider assets(fixture.record());
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    };
    // A request is tried as it stands, then with ".html", then with "/index.html", and finally
    // becomes the document. For "/docs/" there is no "/docs" and no "/docs.html", so
    // "/docs/index.html" is served; "/servers/" matches none of the three and gets "/index.html".
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        // Routes of the page fall back to the document.
        {"/servers", "/index.html", "text/html"},
        {"/servers/", "/index.html", "text/html"},
        {"/settings/deeper/path", "/index.html", "text/html"},
        // The ".html" form, then the "/index.html" form, are tried before the fallback.
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/index-AbC123.js", "/assets/index-AbC123.js", "text/javascript"},
        {"assets/index-AbC123.js", "/assets/index-AbC123.js", "text/javascript"},
        {"/assets/index-AbC123.css", "/assets/index-AbC123.css", "text/css"},
        {"/assets/Cinzel-Regular-x1.ttf", "/assets/Cinzel-Regular-x1.ttf", "font/ttf"},
        {"/assets/icon-Z9.png", "/assets/icon-Z9.png", "image/png"},
        {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
        {"/assets/data.json", "/assets/data.json", "application/json"},
        {"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
        {"/assets/blob", "/assets/blob", "application/octet-stream"},
        // A missing script gets the document, typed by the file actually served.
        {"/assets/missing.js", "/index.html", "text/html"},
        // A stream that does not decode counts as absent.
        {"/assets/broken.js", "/index.html", "text/html"},
        // Lookups are exact: no case folding, no traversal.
        {"/INDEX.HTML", "/index.html", "text/html"},
        {"/assets/../index.html", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = shell::serve_asset(assets, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.type);
        // Comparing with a direct lookup of the expected path shows that the body belongs to the
        // path reported, not just that the path is right.
        EXPECT_EQ(served->body, assets.get(c.served).value());
    }
}

TEST(AssetServing, NothingWithoutADocument) {
    test::AssetFixture fixture(std::vector<std::pair<std::string, std::string>>{{"/assets/a.js", "x"}});
    AssetProvider assets(fixture.record());
    // The fallback itself needs "/index.html", so without it a request that matches nothing gives
    // no result, while an exact match is still served.
    EXPECT_FALSE(shell::serve_asset(assets, "/").has_value());
    EXPECT_TRUE(shell::serve_asset(assets, "/assets/a.js").has_value());
}

TEST(AssetProvider, GetDecodesExactPathsOnly) {
    auto fixture = page();
    AssetProvider assets(fixture.record());
    EXPECT_EQ(assets.get("/about.html").value(), "<p>about page</p>");
    // A missing leading slash is added, but the ".html" and document fallbacks belong to
    // serve_asset and do not apply here.
    EXPECT_EQ(assets.get("about.html").value(), "<p>about page</p>");
    EXPECT_FALSE(assets.get("/about").has_value());
    EXPECT_FALSE(assets.get("/assets/broken.js").has_value());
    EXPECT_FALSE(assets.get("/nope").has_value());
    std::vector<std::string> seen;
    assets.iterate([&](std::string_view path, std::string_view) { seen.emplace_back(path); });
    // The broken entry is counted although get refuses it, so iterating does not depend on
    // decoding. The first path is the first one in the fixture; in sorted order "/about.html"
    // would lead.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen.front(), "/index.html");
}

// The stream has to end exactly where the input ends: one byte less or one byte more is an error,
// not a partial result.
TEST(BrotliDecode, RefusesTruncatedAndTrailingBytes) {
    const std::string stream = test::AssetFixture::compress(std::string(5000, 'q'));
    EXPECT_EQ(brotli_decode(stream).value(), std::string(5000, 'q'));
    EXPECT_FALSE(brotli_decode(stream.substr(0, stream.size() - 1)).has_value());
    EXPECT_FALSE(brotli_decode(stream + "x").has_value());
}

std::string sha256_base64(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The 32 digest bytes become 44 base64 characters plus a terminating zero, which fits in 64.
    // The returned length leaves the zero out.
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), n);
}

// The generated table holds exactly the files of the page build, byte for byte, with one
// digest per script.
TEST(EmbeddedAssets, MatchThePageBuild) {
    namespace fs = std::filesystem;
    const fs::path dist{std::string(embedded_assets_source_dir())};
    ASSERT_TRUE(fs::is_directory(dist)) << dist;
    AssetProvider assets(embedded_assets());

    std::set<std::string> on_disk, embedded;
    // Two scripts with the same bytes have the same digest, and a multiset keeps both, so a digest
    // missing for one of them still shows.
    std::multiset<std::string> expected_digests;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        // Table keys start with a slash and use forward slashes, so the relative path is brought
        // into that form before the lookup.
        const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
        on_disk.insert(path);
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto decoded = assets.get(path);
        ASSERT_TRUE(decoded.has_value()) << path;
        EXPECT_EQ(*decoded, bytes.str()) << path;
        // The digest is written with its single quotes, as a Content-Security-Policy source
        // expects it.
        if (path.ends_with(".js") || path.ends_with(".mjs"))
            expected_digests.insert("'sha256-" + sha256_base64(bytes.str()) + "'");
    }
    assets.iterate([&](std::string_view path, std::string_view) { embedded.emplace(path); });
    // The loop above proves that each file on disk is embedded; comparing the sets also catches an
    // embedded entry that has no file.
    EXPECT_EQ(embedded, on_disk);
    const auto digests = assets.csp_hashes("/index.html");
    EXPECT_EQ(std::multiset<std::string>(digests.begin(), digests.end()), expected_digests);
    // The icon is raw pixels, 32 by 32 at four bytes each, so 4096 bytes.
    EXPECT_EQ(embedded_window_icon().size(), 32u * 32u * 4u);
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(AppOrigin, OnlyTheApplicationsOwnOrigin) {
    // The host has to end right after "localhost". A plain prefix test would accept
    // "localhost.evil.test", "localhostx", and the form where "localhost" is just the user name
    // before an "@". A port makes it another origin too.
    const std::pair<const char*, bool> cases[] = {
        {"quillhaven://localhost/", true},
        {"quillhaven://localhost", true},
        {"quillhaven://localhost/servers?x=1#top", true},
        {"quillhaven://localhost.evil.test/", false},
        {"quillhaven://localhostx/", false},
        {"quillhaven://localhost@evil.test/", false},
        {"quillhaven://localhost:8080/", false},
        {"quillhaven://other/", false},
        {"file:///etc/passwd", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, ok] : cases) EXPECT_EQ(shell::is_app_origin(uri), ok) << uri;
}

}  // namespace
}  // namespace qh
