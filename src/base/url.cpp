#include "base/url.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qh {
namespace {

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
    std::string text(out);
    curl_free(out);
    return text;
}

Result<Url> finish(CURLU* h) {
    auto text = get_part(h, CURLUPART_URL);
    if (!text) return fail(text.error());
    return Url::parse(*text);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(LauncherError::url("URL contains a NUL byte"));
    UrlHandle u;
    if (!u.h) return fail(LauncherError::url("out of memory"));
    std::string owned(text);
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kSetFlags); rc != CURLUE_OK)
        return fail(url_error(rc, text));
    auto norm = get_part(u.h, CURLUPART_URL);
    if (!norm) return fail(norm.error());
    auto scheme = get_part(u.h, CURLUPART_SCHEME);
    if (!scheme) return fail(scheme.error());
    return Url(std::move(*norm), std::move(*scheme));
}

Result<Url> Url::join(std::string_view reference) const {
    if (reference.find('\0') != std::string_view::npos)
        return fail(LauncherError::url("URL contains a NUL byte"));
    std::string ref(reference);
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

}  // namespace qh
