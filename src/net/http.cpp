#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/transfer_engine.hpp"
#include "platform/fd.hpp"

namespace qh::http {
namespace {

constexpr const char* kTarget = QH_TARGET("net::http");
constexpr int kMaxRedirects = 10;
// Of one answer's header block; libcurl itself gives up at 100 KiB with "Out of memory".
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr long kIdleConnectionSeconds = 90;
// Engines per client. Over HTTP/2 each keeps a connection of its own to a host, and on a lossy
// long link eight connections recover from a lost packet faster than one or four, whose every
// stream waits for it.
constexpr unsigned kEngines = detail::TransferEngine::kEngines;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The lower-case form wins, as curl and most tools have it; curl itself never reads the
// upper-case HTTP_PROXY, so both are looked up here.
std::optional<std::string> env_either(const char* lower_name, const char* upper_name) {
    if (auto v = env(lower_name)) return v;
    return env(upper_name);
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    return lower(url.substr(0, colon));
}

Status global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return fail(LauncherError::http(fmt::format("initialise libcurl: {}", curl_easy_strerror(rc))));
    return {};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == want) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Response::content_coding() const {
    auto v = header("content-encoding");
    if (!v) return std::nullopt;
    std::string coding = lower(*v);
    const auto ws = " \t";
    const auto b = coding.find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    coding = coding.substr(b, coding.find_last_not_of(ws) - b + 1);
    if (coding == "identity") return std::nullopt;
    return coding;
}

// What every request of one client shares: the transfer engine (its connections), the DNS
// and TLS session caches and the environment's proxy and CA settings, read once when the
// client is built. libcurl itself (and with it OpenSSL) starts at the first request: the
// launcher often idles for its whole run without one, and starting it costs memory and
// start-up time.
struct HttpClient::Shared {
    // DNS and TLS session caches; connections stay the engine's.
    CURLSH* share = nullptr;
    // A few, so that TLS handshakes and the parsing of many answers at once are not all one
    // thread's; a request goes to the least busy (the first of equals), so that requests one
    // after another keep one connection. Chosen and counted under one lock: two requests that
    // chose at once would share one engine (a second connection there) and leave another
    // engine's kept connection idle, to be opened anew later.
    std::vector<std::unique_ptr<detail::TransferEngine>> engines;
    std::mutex choosing;
    std::vector<std::size_t> busy;  // under `choosing`: requests on each engine
    std::atomic<std::uint64_t> resent{0};
    std::once_flag started;
    Status start_status;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<std::string> http_proxy, https_proxy, no_proxy;
    std::optional<std::string> ca_file, ca_dir;

    Shared() {
        http_proxy = env_either("http_proxy", "HTTP_PROXY");
        https_proxy = env_either("https_proxy", "HTTPS_PROXY");
        if (auto all = env_either("all_proxy", "ALL_PROXY")) {
            if (!http_proxy) http_proxy = all;
            if (!https_proxy) https_proxy = all;
        }
        no_proxy = env_either("no_proxy", "NO_PROXY");
        ca_file = env("SSL_CERT_FILE");
        ca_dir = env("SSL_CERT_DIR");
    }

    // Once per client, before its first handle; a failure is every request's answer.
    const Status& start() {
        std::call_once(started, [this] {
            start_status = global_init();
            if (!start_status) return;
            share = make_share();  // none: each handle then keeps its own caches
            for (unsigned i = 0; i < kEngines; ++i) {
                auto made = detail::TransferEngine::start();
                if (!made) {
                    if (engines.empty()) start_status = fail(std::move(made).error());
                    return;  // fewer engines, the same answers
                }
                engines.push_back(std::move(*made));
            }
        });
        return start_status;
    }
    ~Shared() {
        engines.clear();  // every handle that uses the share is gone with them
        if (share) curl_share_cleanup(share);
    }

    CURLSH* make_share() {
        CURLSH* s = curl_share_init();
        if (!s) return nullptr;
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock_cb);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock_cb);
        curl_share_setopt(s, CURLSHOPT_USERDATA, this);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s;
    }

    // The engine for one request, counted until `done`.
    std::size_t take_least_busy() {
        std::lock_guard hold(choosing);
        busy.resize(engines.size());
        std::size_t best = 0;
        for (std::size_t i = 1; i < busy.size(); ++i) {
            if (busy[i] < busy[best]) best = i;
        }
        ++busy[best];
        return best;
    }
    void done(std::size_t engine) {
        std::lock_guard hold(choosing);
        --busy[engine];
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

HttpClient::HttpClient(Options options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::resent_count() const { return shared_->resent.load(); }

Result<std::shared_ptr<HttpClient>> HttpClient::build(Options options) {
    return std::make_shared<HttpClient>(std::move(options));
}

namespace {

struct Transfer {
    const std::function<bool(const Response&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    Response head;
    bool headers_done = false;
    bool follow_redirects = true;
    bool redirecting = false;  // a 3xx with Location that is followed: its body is skipped
    std::size_t head_bytes = 0;
    bool head_too_large = false;
};

// On the caller's thread, in arrival order; false ends the transfer.
bool take_header_line(Transfer& t, const detail::Delivery& d) {
    if (t.headers_done) return true;  // trailers of a chunked body: the head was already reported
    t.head_bytes += d.bytes.size();
    if (t.head_bytes > kMaxHeadBytes) {
        t.head_too_large = true;
        return false;
    }
    std::string_view line(d.bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer came before, or this is the first.
        t.head.headers.clear();
        return true;
    }
    if (!line.empty()) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t.head.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        return true;
    }
    // End of a header block.
    const long status = d.status;
    if (status >= 100 && status < 200) return true;
    t.head.status = status;
    t.head.multiplexed = d.multiplexed;
    t.head.waited = d.waited;
    t.headers_done = true;
    if (t.follow_redirects && status >= 300 && status < 400 && t.head.header("location")) {
        t.redirecting = true;
        return true;
    }
    return !(t.on_head && *t.on_head) || (*t.on_head)(t.head);
}

bool take_body(Transfer& t, std::string_view data) {
    if (t.redirecting) return true;
    return !(t.on_data && *t.on_data) || (*t.on_data)(data);
}

// Errors of the connection rather than of the answer: a stream the host refused or reset
// (GOAWAY among them), a connection closed before the head, the HTTP/2 framing error.
bool connection_failed(CURLcode rc) {
    switch (rc) {
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

// What a time-out ended, from how far the transfer came.
std::string timed_out_text(CURL* c, const std::string& url, const std::string& scheme, const detail::TransferOutcome& done,
                           const Transfer& t, const Request& request, std::chrono::milliseconds total,
                           std::chrono::milliseconds connect) {
    // libcurl notes the connect time only once TLS is up too; the local port is known as soon
    // as TCP is.
    long local_port = 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &local_port);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    const bool connected = local_port != 0;
    const long limit = static_cast<long>((done.over_total ? total : connect).count());
    if (!done.sent && !connected) return fmt::format("request to {} timed out connecting ({} ms)", url, limit);
    if (!done.sent && scheme == "https" && handshaken == 0) {
        return fmt::format("request to {} timed out in the TLS handshake ({} ms)", url, limit);
    }
    if (!t.headers_done) {
        return fmt::format("request to {} timed out waiting for the first byte of the answer ({} ms)", url, total.count());
    }
    if (!done.over_total && request.stall_timeout) {
        return fmt::format("request to {} timed out: stalled, under {} bytes a second for {} s", url,
                           std::max(1L, request.stall_min_rate), request.stall_timeout->count());
    }
    return fmt::format("request to {} timed out: over its total time of {} ms", url, total.count());
}

// The connection a send goes over: its protocols, limits and the caches it shares.
void set_connection(CURL* c, const std::string& url, const std::string& scheme, char* errbuf,
                    const HttpClient::Options& options, const HttpClient::Shared& shared) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed hop by hop, so that every hop is checked
    // HTTP/2 where the host offers it in the TLS handshake (ALPN), HTTP/1.1 otherwise. Over TLS
    // a request waits for a connection that may carry it beside others rather than open its
    // own; plain http is always HTTP/1.1, where that wait would hold it until the answer
    // before it ended.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, scheme == "https" ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    if (shared.share) curl_easy_setopt(c, CURLOPT_SHARE, shared.share);
}

// The proxy and the trusted certificates of a send.
void set_route(CURL* c, const std::string& scheme, const Request& request, const HttpClient::Shared& shared) {
    const auto& proxy = scheme == "https" ? shared.https_proxy : shared.http_proxy;
    if (!request.use_proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // "" also keeps curl from reading the environment
    } else if (proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
        if (shared.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, shared.no_proxy->c_str());
    }
    // SSL_CERT_FILE / SSL_CERT_DIR replace the system bundle (OpenSSL's convention).
    if (shared.ca_file || shared.ca_dir) {
        curl_easy_setopt(c, CURLOPT_CAINFO, shared.ca_file ? shared.ca_file->c_str() : nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, shared.ca_dir ? shared.ca_dir->c_str() : nullptr);
    }
}

// The request's method, headers and body; the header list must live until the send ends.
std::unique_ptr<curl_slist, SlistDeleter> set_request(CURL* c, const Request& request, const std::string& method,
                                                      const std::string& body) {
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (request.coding == Coding::Decoded) {
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl decodes
    } else if (request.coding == Coding::Identity) {
        headers.reset(curl_slist_append(headers.release(), "Accept-Encoding: identity"));
    }
    for (const auto& [k, v] : request.headers) {
        const std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return headers;
}

// Where a followed redirect leads, unless it is one too many or leaves https for http.
Result<std::string> next_hop(CURL* c, int hop, const std::string& first_url, const std::string& url,
                             const std::string& scheme) {
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    std::string target = next ? next : "";
    if (hop + 1 > kMaxRedirects) {
        return fail(LauncherError::http(fmt::format("too many redirects (more than {}) for url ({})", kMaxRedirects, first_url)));
    }
    if (scheme == "https" && scheme_of(target) == "http") {
        return fail(LauncherError::http(fmt::format("redirect from https to http refused: {} -> {}", url, target)));
    }
    return target;
}

}  // namespace

Result<Response> HttpClient::stream(const Request& request, const std::function<bool(const Response&)>& on_head,
                                    const std::function<bool(std::string_view)>& on_data) const {
    std::string url = request.url;
    std::string method = request.method.empty() ? "GET" : request.method;
    std::string body = request.body;
    // A stall time-out replaces the total one; otherwise the request's own or the client's. The
    // total counts from the first send; waiting for a connection does not count.
    const bool stall_only = request.stall_timeout.has_value();
    const std::chrono::milliseconds total = request.total_timeout.value_or(options_.total_timeout);
    std::chrono::milliseconds spent{0};
    QH_TRY(shared_->start());

    unsigned sends = 0;
    for (int hop = 0;; ++hop) {
        const std::string scheme = scheme_of(url);
        if (scheme != "http" && scheme != "https") {
            return fail(LauncherError::http(fmt::format("unsupported URL scheme in {}: only http and https are allowed", url)));
        }

        // A handle per send: connections live in the engine, not in handles.
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        CURL* c = easy.get();
        if (!c) return fail(LauncherError::http(fmt::format("request to {} failed: cannot create a libcurl handle", url)));
        char errbuf[CURL_ERROR_SIZE] = {};
        Transfer t;
        t.on_head = &on_head;
        t.on_data = &on_data;
        t.follow_redirects = request.follow_redirects;
        t.head.url = url;  // on_head names the answer's URL, as a status error must

        set_connection(c, url, scheme, errbuf, options_, *shared_);

        detail::TransferSink sink;
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);  // the engine keeps the total, from the send on
        if (!stall_only) {
            sink.total = total - spent;
            if (sink.total.count() <= 0) {
                return fail(LauncherError::http(fmt::format("request to {} timed out: over its total time of {} ms", url, total.count())));
            }
        } else {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.stall_min_rate));
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
        }

        set_route(c, scheme, request, *shared_);
        const auto headers = set_request(c, request, method, body);

        sink.on_delivery = [&t](const detail::Delivery& d) {
            return d.kind == detail::Delivery::Kind::HeaderLine ? take_header_line(t, d) : take_body(t, d.bytes);
        };
        if (request.keep_going) sink.keep_going = &request.keep_going;
        struct Taken {
            Shared& shared;
            std::size_t engine;
            ~Taken() { shared.done(engine); }
        } taken{*shared_, shared_->take_least_busy()};
        const detail::TransferOutcome done = shared_->engines[taken.engine]->perform(c, sink);
        ++sends;
        // libcurl sends a request again itself when a kept connection dies under it.
        if (done.sends > 1) shared_->resent.fetch_add(done.sends - 1, std::memory_order_relaxed);
        if (t.head_too_large) {
            return fail(LauncherError::http(
                fmt::format("request to {} failed: the answer's header is larger than {} KiB", url, kMaxHeadBytes / 1024)));
        }
        if (done.aborted) return fail(LauncherError::cancelled());
        const CURLcode rc = done.code;
        if (rc != CURLE_OK) {
            std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            if (rc == CURLE_OPERATION_TIMEDOUT) {
                return fail(LauncherError::http(timed_out_text(c, url, scheme, done, t, request, total, options_.connect_timeout)));
            }
            if (rc == CURLE_OUT_OF_MEMORY && !t.headers_done) {
                return fail(LauncherError::http(
                    fmt::format("request to {} failed: the answer's header is larger than 100 KiB (libcurl: {})", url, detail)));
            }
            // The host never answered this request: it is sent again on another connection
            // (libcurl closes the failed one), while its head has not reached the caller.
            if (request.idempotent && connection_failed(rc) && !t.headers_done && sends < kMaxSends) {
                shared_->resent.fetch_add(1, std::memory_order_relaxed);
                QH_DEBUG(kTarget, "request sent again on a new connection", log::display("url", std::string_view(url)),
                         log::str("reason", detail), log::num("send", sends + 1));
                spent += done.ran;
                --hop;
                continue;
            }
            // Over HTTP/2 a stream cut mid-body went with its shared connection (GOAWAY, a reload):
            // the host's doing, not the answer's. A cut HTTP/1.1 body stays a failure to resume later.
            if (request.lost_after_head && t.headers_done && t.head.multiplexed &&
                (connection_failed(rc) || rc == CURLE_PARTIAL_FILE)) {
                *request.lost_after_head = true;
                shared_->resent.fetch_add(1, std::memory_order_relaxed);  // the caller's next send
            }
            if (sends > 1) detail = fmt::format("{} (sent {} times)", detail, sends);
            return fail(LauncherError::http(fmt::format("request to {} failed: {}", url, detail)));
        }

        if (!t.redirecting) {
            t.head.url = url;
            if (!t.headers_done) {
                // No header block at all (HTTP/0.9-style answers are refused by curl already).
                long status = 0;
                curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
                t.head.status = status;
            }
            return std::move(t.head);
        }
        spent += done.ran;
        sends = 0;

        QH_TRY_ASSIGN(url, next_hop(c, hop, request.url, url, scheme));
        const long status = t.head.status;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            body.clear();
        }
    }
}

Result<Response> HttpClient::send(const Request& request) const {
    std::string body;
    auto head = stream(request, nullptr, [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    if (!head) return head;
    head->body = std::move(body);
    return head;
}

}  // namespace qh::http
