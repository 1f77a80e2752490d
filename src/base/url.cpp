/*
 * Parses, resolves and redacts URLs. Parsing and joining go through a libcurl URL handle that
 * lives for one call, and its normalised text, scheme and query are copied into a Url. A joined
 * result is read back as text and run through Url::parse again, so the three parts of a Url come
 * from the same parse. Redaction scans plain text instead, so it also works on text that libcurl
 * would refuse.
 */
#include "base/url.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qh {
namespace {

// Owns one libcurl URL handle for a scope. `h` is null when allocation fails, so users test it
// first; cleaning up a null handle does nothing.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

// Schemes libcurl does not speak still parse, so that a scheme check can name them;
// spaces are stored percent-encoded.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

LauncherError url_error(CURLUcode rc, std::string_view text) {
    return LauncherError::url(fmt::format("{}: {}", curl_url_strerror(rc), text));
}

Result<std::string> get_part(CURLU* h, CURLUPart part) {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(h, part, &out, 0);
    if (rc != CURLUE_OK) return fail(LauncherError::url(curl_url_strerror(rc)));
    // libcurl allocated `out`, so it is copied here and then released with curl_free, not free or
    // delete.
    std::string text(out);
    curl_free(out);
    return text;
}

Result<Url> finish(CURLU* h) {
    QH_TRY_ASSIGN(auto text, get_part(h, CURLUPART_URL));
    return Url::parse(text);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    // c_str() would end at an embedded NUL, and only the front of the text would be parsed.
    if (text.find('\0') != std::string_view::npos) return fail(LauncherError::url("URL contains a NUL byte"));
    UrlHandle u;
    if (!u.h) return fail(LauncherError::url("out of memory"));
    std::string owned(text);
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kSetFlags); rc != CURLUE_OK)
        return fail(url_error(rc, text));
    QH_TRY_ASSIGN(auto norm, get_part(u.h, CURLUPART_URL));
    QH_TRY_ASSIGN(auto scheme, get_part(u.h, CURLUPART_SCHEME));
    std::string query;
    char* out = nullptr;
    // This call fails when the URL has no query, which is not an error here: `query` just stays
    // empty.
    if (curl_url_get(u.h, CURLUPART_QUERY, &out, 0) == CURLUE_OK) {
        query = out;
        curl_free(out);
    }
    return Url(std::move(norm), std::move(scheme), std::move(query));
}

Result<Url> Url::join(std::string_view reference) const {
    if (reference.find('\0') != std::string_view::npos)
        return fail(LauncherError::url("URL contains a NUL byte"));
    std::string ref(reference);
    // The whole reference is changed, its query included: "a\b?c\d" is resolved as "a/b?c/d".
    std::replace(ref.begin(), ref.end(), '\\', '/');
    UrlHandle u;
    if (!u.h) return fail(LauncherError::url("out of memory"));
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text_.c_str(), kSetFlags); rc != CURLUE_OK)
        return fail(url_error(rc, text_));
    // With a URL already held, setting another resolves it as a reference against it.
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), kSetFlags); rc != CURLUE_OK)
        return fail(url_error(rc, reference));
    return finish(u.h);
}

Result<Url> Url::join_keeping_query(std::string_view reference) const {
    auto joined = join(reference);
    // With the query "t=1" on this URL, the reference "c" goes on to gain it, while "c?v=2" is
    // returned as joined. A failed join is also passed on from here.
    if (!joined || query_.empty() || !joined->query_.empty()) return joined;
    UrlHandle u;
    if (!u.h) return fail(LauncherError::url("out of memory"));
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, joined->text_.c_str(), kSetFlags); rc != CURLUE_OK)
        return fail(url_error(rc, joined->text_));
    // Set as it stands: it was parsed (and encoded where needed) with this URL.
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_QUERY, query_.c_str(), 0); rc != CURLUE_OK)
        return fail(url_error(rc, reference));
    return finish(u.h);
}

namespace {

// A substring match on the lowercased name, so "accessToken" matches through "token", and "monkey"
// does too, through "key".
bool secret_key(std::string_view key) {
    std::string k;
    for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"token", "passw", "pwd", "secret", "key", "sig", "auth", "credential", "session"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

bool ends_url(char c) {
    // Compared as unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters
    // and stay part of the URL.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string redact_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, sep + 3));
    std::string_view rest = url.substr(sep + 3);
    // find_first_of gives npos when nothing follows the host; std::min turns that into the full
    // length. The same is done for the fragment and each "&" below.
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    // The last "@" is the one before the host, so a user info that itself holds an "@" is replaced
    // whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out += "***";
        out += authority.substr(at);
    } else {
        out += authority;
    }
    rest.remove_prefix(authority_end);
    const auto q = rest.find('?');
    if (q == std::string_view::npos) {
        out += rest;
        return out;
    }
    out += rest.substr(0, q + 1);
    rest.remove_prefix(q + 1);
    const auto fragment = std::min(rest.find('#'), rest.size());
    std::string_view query = rest.substr(0, fragment);
    bool first = true;
    // Runs once even for an empty query and once more after a trailing "&", so separators and
    // empty pairs come out as they went in.
    while (true) {
        const auto amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = pair.find('=');
        // A pair without "=" has no value to replace and is copied as it is.
        if (eq != std::string_view::npos && secret_key(pair.substr(0, eq))) {
            out += pair.substr(0, eq + 1);
            out += "***";
        } else {
            out += pair;
        }
        if (amp == query.size()) break;
        query.remove_prefix(amp + 1);
    }
    out += rest.substr(fragment);
    return out;
}

std::string redact_urls_in(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
        std::size_t start = at;
        while (start > done && scheme_char(text[start - 1])) --start;
        std::size_t end = at + 3;
        while (end < text.size() && !ends_url(text[end])) ++end;
        out += text.substr(done, start - done);
        out += redact_url(text.substr(start, end - start));
        done = end;
        at = end;
    }
    out += text.substr(done);
    return out;
}

}  // namespace qh
