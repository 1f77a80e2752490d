// The missing objects of a packaged install, fetched side by side into the store: each
// fetcher a thread with one request in flight, more of them when answers are slow.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "install/events.hpp"
#include "net/cancel_token.hpp"
#include "net/http.hpp"
#include "install/record.hpp"

namespace qh {

// Missing objects fetched side by side, never more fetchers than objects. kFirstFetchers
// start; when the median of their first answers on kept connections waited kSlowAnswer or
// more, the install is bound by round trips rather than by this machine, and up to
// kObjectFetchers fetch: 64 take 2,000 objects in about 32 round trips, more at once than curl
// --parallel keeps (50). On a fast link more threads would only contend for the cores, so the
// first few stay alone; sixteen, as each request's hand-off to a transfer engine and back costs
// a little latency that eight fetchers on loopback could not hide. Over HTTP/2 the requests share a few connections, so more of them can
// be in flight without crowding the link: up to kMultiplexedFetchers, as many as keep about
// kBytesInFlight of objects under way (never fewer than kObjectFetchers).
inline constexpr unsigned kFirstFetchers = 16;
inline constexpr unsigned kObjectFetchers = 64;
inline constexpr unsigned kMultiplexedFetchers = 512;
inline constexpr std::uint64_t kBytesInFlight = 64ull << 20;
inline constexpr std::chrono::milliseconds kSlowAnswer{5};
// The package manifest's answer, from the same server, decides alone when it waited this long
// or more: every fetcher starts before the first object. One answer is one sample, which a
// busy machine can hold up by a few milliseconds, so it must be well past kSlowAnswer.
inline constexpr std::chrono::milliseconds kSlowManifestAnswer{4 * kSlowAnswer};

// What the fetchers need of the install.
struct ObjectFetch {
    const std::filesystem::path& root;
    const HttpClient& http;
    const Url& base_url;
    const CancelToken& cancel;
    std::chrono::seconds stall_timeout;
    // The store's free space: an object that would take the disk under the writers' margin
    // is refused before its first byte.
    std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_space;
};

// The downloading events of the install, at most one per interval (and the last).
struct FetchProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::milliseconds interval;
    const EventSink& events;

    void counted(std::uint64_t size) {
        downloaded += size;
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= interval || downloaded == total) {
            last = now;
            send_install_event(events, InstallEvent::downloading(downloaded, total));
        }
    }
};

// How the package manifest was answered, by the server the objects come from.
struct ManifestAnswer {
    std::chrono::microseconds waited{0};  // as http::Response::waited
    bool multiplexed = false;             // over HTTP/2
};

// The objects of `list` (in manifest order) fetched into the store, several at a time; the
// first failure stops the others, and what they fetched stays. This thread is one of the
// fetchers.
Status fetch_missing(const ObjectFetch& job, const std::vector<const PackageFile*>& list, FetchProgress& progress,
                     ManifestAnswer manifest);

}  // namespace qh
