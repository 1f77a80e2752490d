// Runs the injected link handler under node against a minimal fake DOM: which clicks go to
// the opener and which the web view keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "shell/link_handler.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The script compiles the handler source with new Function, so the names window, document and URL
// inside it resolve to the objects passed here. window.top points back at window, which makes the
// fake page look like the top frame. Each case's event fields override the plain left click given
// as defaults. The posted array is shared by the cases, so it is emptied before each click and
// copied with slice() into the result; without the copy, later cases would change earlier results.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const src = fs.readFileSync(process.argv[2], "utf8");
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
let handler;
const posted = [];
const document = { addEventListener: (type, f) => { if (type === "click") handler = f; } };
const window = { location: { href: "quillhaven://localhost/" },
  webkit: { messageHandlers: { qhIpc: { postMessage: (m) => posted.push(JSON.parse(m)) } } } };
window.top = window;
new Function("window", "document", "URL", src)(window, document, URL);
const out = cases.map((c) => {
  posted.length = 0;
  let prevented = false;
  handler(Object.assign({ defaultPrevented: false, button: 0, altKey: false, metaKey: false, ctrlKey: false,
    shiftKey: false, target: { closest: () => (c.href === null ? null : { href: c.href, target: c.target }) },
    preventDefault: () => { prevented = true; } }, c.event));
  return { prevented, posted: posted.slice() };
});
console.log(JSON.stringify(out));
)JS";

TEST(OpenerLinkHandler, SendsNewWindowLinksToTheOpener) {
    ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is missing (scripts/deps.sh installs nodejs)";
    const qh::testing::TempDir tmp;
    const fs::path& dir = tmp.path();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before node reads it.
    std::ofstream(dir / "handler.js") << shell::kOpenerLinkHandler;
    std::ofstream(dir / "harness.js") << kHarness;

    // href is JSON rather than a string so that null can stand for a click outside a link, where
    // closest() returns null. event holds just the fields that differ from a plain left click.
    struct Case {
        const char* name;
        nlohmann::json href;
        const char* target;
        nlohmann::json event;
        bool opened;
    };
    const Case cases[] = {
        {"blank https", "https://example.com/a?b=1", "_blank", nlohmann::json::object(), true},
        {"blank mailto", "mailto:qa@example.com", "_blank", nlohmann::json::object(), true},
        {"blank tel", "tel:+1234", "_blank", nlohmann::json::object(), true},
        {"ctrl http", "http://example.com/", "", {{"ctrlKey", true}}, true},
        {"shift https", "https://example.com/", "", {{"shiftKey", true}}, true},
        {"plain click stays", "https://example.com/", "", nlohmann::json::object(), false},
        {"file stays", "file:///etc/passwd", "_blank", nlohmann::json::object(), false},
        {"javascript stays", "javascript:alert(1)", "_blank", nlohmann::json::object(), false},
        {"alt stays", "https://example.com/", "_blank", {{"altKey", true}}, false},
        {"meta stays", "https://example.com/", "_blank", {{"metaKey", true}}, false},
        {"middle button stays", "https://example.com/", "_blank", {{"button", 1}}, false},
        {"handled by the page", "https://example.com/", "_blank", {{"defaultPrevented", true}}, false},
        {"not a link", nullptr, "", nlohmann::json::object(), false},
    };
    nlohmann::json input = nlohmann::json::array();
    // Three pairs that each start with a string make nlohmann::json build an object, so every
    // entry reads as {"href": …, "target": …, "event": …} in the harness.
    for (const auto& c : cases) input.push_back({{"href", c.href}, {"target", c.target}, {"event", c.event}});
    std::ofstream(dir / "cases.json") << input.dump();

    // node puts itself and the harness in argv[0] and argv[1], so the handler arrives as argv[2]
    // and the cases as argv[3]. The single quotes keep a path with spaces as one argument.
    const std::string command = "node '" + (dir / "harness.js").string() + "' '" + (dir / "handler.js").string() +
                                "' '" + (dir / "cases.json").string() + "'";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // With exceptions turned off, bad or empty output gives a discarded value, which is not an
    // array, so the next assertion fails and prints the raw text.
    const auto results = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(results.is_array()) << out;
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A click sent to the opener must also be cancelled, or the web view would follow the link
        // as well; a click left to the web view must not be.
        EXPECT_EQ(results[i]["prevented"], cases[i].opened);
        if (cases[i].opened) {
            ASSERT_EQ(results[i]["posted"].size(), 1u);
            // The whole message is compared, so an extra or missing key fails too.
            EXPECT_EQ(results[i]["posted"][0],
                      (nlohmann::json{{"call", 0}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", cases[i].href}}}}));
        } else {
            EXPECT_TRUE(results[i]["posted"].empty());
        }
    }
}

}  // namespace
}  // namespace qh
