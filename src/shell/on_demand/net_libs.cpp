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
#define QH_FORWARD(lib, ret, fn, params, args, missing) \
    ret fn params {                                     \
        QH_REAL(lib, fn);                               \
        return real ? real args : missing;              \
    }
#define QH_FORWARD_VOID(lib, fn, params, args) \
    void fn params {                           \
        QH_REAL(lib, fn);                      \
        if (real) real args;                   \
    }

// The variadic set-up calls take one argument after the option, which the library reads
// with the type that the option names; it is passed on with that type.
enum class Arg { Int, Long, Pointer, Function, Offset };

Arg easy_option_arg(CURLoption option) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return Arg::Long;
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return Arg::Pointer;
    if (option < CURLOPTTYPE_OFF_T) return Arg::Function;
    if (option < CURLOPTTYPE_BLOB) return Arg::Offset;
    return Arg::Pointer;
}

Arg multi_option_arg(CURLMoption option) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return Arg::Long;
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return Arg::Pointer;
    if (option < CURLOPTTYPE_OFF_T) return Arg::Function;
    return Arg::Offset;
}

// Every piece of information is written through a pointer.
Arg info_arg(CURLINFO) { return Arg::Pointer; }

Arg share_option_arg(CURLSHoption option) {
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            return Arg::Int;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            return Arg::Function;
        default:
            return Arg::Pointer;
    }
}

template <typename Real, typename Handle, typename Option>
auto forward_one(Real* real, Handle handle, Option option, Arg kind, va_list args) {
    switch (kind) {
        case Arg::Int:
            return real(handle, option, va_arg(args, int));
        case Arg::Long:
            return real(handle, option, va_arg(args, long));
        case Arg::Function:
            return real(handle, option, va_arg(args, void (*)()));
        case Arg::Offset:
            return real(handle, option, va_arg(args, curl_off_t));
        case Arg::Pointer:
            break;
    }
    return real(handle, option, va_arg(args, void*));
}

#define QH_FORWARD_ONE_ARG(lib, ret, fn, handle_type, option_type, missing, arg_of) \
    ret fn(handle_type handle, option_type option, ...) {                          \
        QH_REAL(lib, fn);                                                          \
        if (!real) return missing;                                                 \
        va_list args;                                                              \
        va_start(args, option);                                                    \
        const ret rc = forward_one(real, handle, option, arg_of(option), args);    \
        va_end(args);                                                              \
        return rc;                                                                 \
    }

constexpr const char* kNoCurl = "libcurl could not be loaded";

}  // namespace

extern "C" {

QH_FORWARD(curl_library, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
QH_FORWARD(curl_library, CURL*, curl_easy_init, (void), (), nullptr)
QH_FORWARD_VOID(curl_library, curl_easy_cleanup, (CURL* handle), (handle))
QH_FORWARD_VOID(curl_library, curl_easy_reset, (CURL* handle), (handle))
QH_FORWARD_ONE_ARG(curl_library, CURLcode, curl_easy_setopt, CURL*, CURLoption, CURLE_FAILED_INIT, easy_option_arg)
QH_FORWARD(curl_library, CURLcode, curl_easy_perform, (CURL* handle), (handle), CURLE_FAILED_INIT)
QH_FORWARD_ONE_ARG(curl_library, CURLcode, curl_easy_getinfo, CURL*, CURLINFO, CURLE_FAILED_INIT, info_arg)
QH_FORWARD(curl_library, const char*, curl_easy_strerror, (CURLcode code), (code), kNoCurl)
QH_FORWARD_VOID(curl_library, curl_free, (void* p), (p))
QH_FORWARD(curl_library, CURLcode, curl_easy_pause, (CURL* handle, int mask), (handle, mask), CURLE_FAILED_INIT)
QH_FORWARD(curl_library, CURLM*, curl_multi_init, (void), (), nullptr)
QH_FORWARD(curl_library, CURLMcode, curl_multi_cleanup, (CURLM* multi), (multi), CURLM_BAD_HANDLE)
QH_FORWARD_ONE_ARG(curl_library, CURLMcode, curl_multi_setopt, CURLM*, CURLMoption, CURLM_BAD_HANDLE, multi_option_arg)
QH_FORWARD(curl_library, CURLMcode, curl_multi_add_handle, (CURLM* multi, CURL* easy), (multi, easy), CURLM_BAD_HANDLE)
QH_FORWARD(curl_library, CURLMcode, curl_multi_remove_handle, (CURLM* multi, CURL* easy), (multi, easy),
           CURLM_BAD_HANDLE)
QH_FORWARD(curl_library, CURLMcode, curl_multi_perform, (CURLM* multi, int* running), (multi, running),
           CURLM_BAD_HANDLE)
QH_FORWARD(curl_library, CURLMsg*, curl_multi_info_read, (CURLM* multi, int* left), (multi, left), nullptr)
QH_FORWARD(curl_library, CURLMcode, curl_multi_poll,
           (CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready),
           (multi, extra, count, timeout_ms, ready), CURLM_BAD_HANDLE)
QH_FORWARD(curl_library, const char*, curl_multi_strerror, (CURLMcode code), (code), kNoCurl)
QH_FORWARD(curl_library, CURLSH*, curl_share_init, (void), (), nullptr)

QH_FORWARD_ONE_ARG(curl_library, CURLSHcode, curl_share_setopt, CURLSH*, CURLSHoption, CURLSHE_NOT_BUILT_IN,
                   share_option_arg)
QH_FORWARD(curl_library, CURLSHcode, curl_share_cleanup, (CURLSH* share), (share), CURLSHE_OK)
QH_FORWARD(curl_library, curl_slist*, curl_slist_append, (curl_slist* list, const char* text), (list, text), nullptr)
QH_FORWARD_VOID(curl_library, curl_slist_free_all, (curl_slist* list), (list))
QH_FORWARD(curl_library, CURLU*, curl_url, (void), (), nullptr)
QH_FORWARD_VOID(curl_library, curl_url_cleanup, (CURLU* url), (url))
QH_FORWARD(curl_library, CURLUcode, curl_url_get, (CURLU* url, CURLUPart part, char** out, unsigned int flags),
           (url, part, out, flags), CURLUE_BAD_HANDLE)
QH_FORWARD(curl_library, CURLUcode, curl_url_set, (CURLU* url, CURLUPart part, const char* text, unsigned int flags),
           (url, part, text, flags), CURLUE_BAD_HANDLE)
QH_FORWARD(curl_library, const char*, curl_url_strerror, (CURLUcode code), (code), kNoCurl)
QH_FORWARD(crypto_library, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
QH_FORWARD_VOID(crypto_library, EVP_MD_CTX_free, (EVP_MD_CTX* ctx), (ctx))
QH_FORWARD(crypto_library, const EVP_MD*, EVP_sha256, (void), (), nullptr)
QH_FORWARD(crypto_library, int, EVP_DigestInit_ex, (EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* engine),
           (ctx, type, engine), 0)
QH_FORWARD(crypto_library, int, EVP_DigestUpdate, (EVP_MD_CTX* ctx, const void* data, size_t count),
           (ctx, data, count), 0)
QH_FORWARD(crypto_library, int, EVP_DigestFinal_ex, (EVP_MD_CTX* ctx, unsigned char* digest, unsigned int* size),
           (ctx, digest, size), 0)

}  // extern "C"
