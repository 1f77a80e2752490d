/*
 * Pins the exact wording of status texts: the code with its standard phrase, and the longer error
 * that adds the class and the URL.
 */
#include "net/status_text.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(HttpStatusText, CarriesTheStandardPhrase) {
    // 299 and 599 have no standard phrase, so a placeholder takes its place and the number stays
    // readable.
    const std::pair<long, const char*> cases[] = {
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {401, "401 Unauthorized"},
        {416, "416 Range Not Satisfiable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text) << status;
}

TEST(HttpStatusText, ErrorNamesClassStatusAndUrl) {
    struct Case {
        long status;
        const char* text;
    };
    // The class follows the hundreds, not the phrase: 499 is unknown yet still a client error.
    const Case cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (https://h/x/manifest.json)"},
        {499, "HTTP status client error (499 <unknown status code>) for url (https://h/x/manifest.json)"},
        {503, "HTTP status server error (503 Service Unavailable) for url (https://h/x/manifest.json)"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_status_error_text(c.status, "https://h/x/manifest.json"), c.text);
}

}  // namespace
}  // namespace qh
