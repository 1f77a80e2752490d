// The launcher's own definitions of the libcurl and libcrypto functions that the back end
// calls, linked in place of the libraries: each loads its library at its first call and
// forwards to the library's function. The window and its page need neither library, and
// loading them at start (libcurl brings GnuTLS, p11-kit, LDAP, SSH and the rest, each with
// its constructors) costs the idle launcher several MiB and its start-up the time to map,
// relocate and initialise them. Tools and tests link the libraries as usual.
//
// Compiled with hidden visibility: nothing loaded later binds to these in place of the
// libraries' own.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>

static_assert(LIBCURL_VERSION_MAJOR >= 7, "libcurl.so.4 is the ABI of libcurl 7 and 8");
static_assert(OPENSSL_VERSION_MAJOR == 3, "libcrypto.so.3 is the ABI of OpenSSL 3");

namespace {

void* open_library(const char* soname) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        std::fprintf(stderr, "cannot load %s: %s\n", soname, why ? why : "unknown error");
    }
    return lib;
}

void* curl_library() {
    static void* const lib = open_library("libcurl.so.4");
    return lib;
}

void* crypto_library() {
    static void* const lib = open_library("libcrypto.so.3");
    return lib;
}

// The library's own `name`, of the type of the definition here; null when the library or
// the name is missing, and each caller then answers as the function does on failure.
template <typename Fn>
Fn* resolve(void* lib, const char* name) {
    return lib ? reinterpret_cast<Fn*>(dlsym(lib, name)) : nullptr;
}

#define QH_REAL(lib, fn) static auto* const real = resolve<decltype(fn)>(lib(), #fn)

constexpr const char* kNoCurl = "libcurl could not be loaded";

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QH_REAL(curl_library, curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    QH_REAL(curl_library, curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    QH_REAL(curl_library, curl_easy_cleanup);
    if (real) real(handle);
}

void curl_easy_reset(CURL* handle) {
    QH_REAL(curl_library, curl_easy_reset);
    if (real) real(handle);
}

// The option's number tells the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    QH_REAL(curl_library, curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = real(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = real(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = real(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = real(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = real(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    QH_REAL(curl_library, curl_easy_perform);
    return real ? real(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    QH_REAL(curl_library, curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    QH_REAL(curl_library, curl_easy_strerror);
    return real ? real(code) : kNoCurl;
}

void curl_free(void* p) {
    QH_REAL(curl_library, curl_free);
    if (real) real(p);
}

CURLSH* curl_share_init(void) {
    QH_REAL(curl_library, curl_share_init);
    return real ? real() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    QH_REAL(curl_library, curl_share_setopt);
    if (!real) return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode rc;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            rc = real(share, option, va_arg(args, int));
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            rc = real(share, option, va_arg(args, void (*)()));
            break;
        default:
            rc = real(share, option, va_arg(args, void*));
            break;
    }
    va_end(args);
    return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    QH_REAL(curl_library, curl_share_cleanup);
    return real ? real(share) : CURLSHE_OK;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QH_REAL(curl_library, curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QH_REAL(curl_library, curl_slist_free_all);
    if (real) real(list);
}

CURLU* curl_url(void) {
    QH_REAL(curl_library, curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    QH_REAL(curl_library, curl_url_cleanup);
    if (real) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    QH_REAL(curl_library, curl_url_get);
    return real ? real(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    QH_REAL(curl_library, curl_url_set);
    return real ? real(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
    QH_REAL(curl_library, curl_url_strerror);
    return real ? real(code) : kNoCurl;
}

EVP_MD_CTX* EVP_MD_CTX_new(void) {
    QH_REAL(crypto_library, EVP_MD_CTX_new);
    return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    QH_REAL(crypto_library, EVP_MD_CTX_free);
    if (real) real(ctx);
}

const EVP_MD* EVP_sha256(void) {
    QH_REAL(crypto_library, EVP_sha256);
    return real ? real() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* engine) {
    QH_REAL(crypto_library, EVP_DigestInit_ex);
    return real ? real(ctx, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    QH_REAL(crypto_library, EVP_DigestUpdate);
    return real ? real(ctx, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* digest, unsigned int* size) {
    QH_REAL(crypto_library, EVP_DigestFinal_ex);
    return real ? real(ctx, digest, size) : 0;
}

}  // extern "C"
