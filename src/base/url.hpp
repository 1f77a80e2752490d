// Absolute URLs and the resolution of references against a base (libcurl's URL API).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qh {

class Url {
public:
    // An absolute URL; a failure is the parser's error as kind "url".
    static Result<Url> parse(std::string_view text);

    // `reference` resolved against this URL: a relative path replaces the last path
    // segment, an absolute URL stands for itself. "\" counts as "/".
    Result<Url> join(std::string_view reference) const;
    // join, and this URL's query (a token, a signature) carried onto the result when the
    // reference brings none of its own: the request for a document named under this URL.
    Result<Url> join_keeping_query(std::string_view reference) const;

    const std::string& str() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    // The query without its "?", empty when the URL has none.
    const std::string& query() const { return query_; }

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url(std::string text, std::string scheme, std::string query)
        : text_(std::move(text)), scheme_(std::move(scheme)), query_(std::move(query)) {}
    std::string text_;
    std::string scheme_;
    std::string query_;
};

// The URL with its user info and the values of secret-looking query parameters (token,
// password, secret, key, signature, auth, credential, session) replaced by "***": the form for
// logs, error texts, records and bundles. The settings keep the URL itself, which must work.
std::string redact_url(std::string_view url);
// `text` with every URL in it ("scheme://" up to white space, a quote or an angle bracket)
// redacted; text without "://" is returned as it is.
std::string redact_urls_in(std::string_view text);

}  // namespace qh
