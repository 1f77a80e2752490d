/*
 * Builds the launcher's errors and renders them as user text, as a diagnostic form with quoted
 * payloads, and as JSON. A factory fixes the kind and puts its payload into first_ and, for some
 * kinds, second_; display() and debug() then switch on the kind to know what the two strings mean.
 * Many factories that take free text pass it through redact_urls_in before storing it, so the
 * renderers print the stored strings without another pass. The two tables at the top are indexed
 * by the enum's numeric value and must follow its order.
 */
#include "base/error.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/url.hpp"

namespace qh {
namespace {

// A string too many fails to compile, but a missing one would leave an empty view at the end. A
// kind inserted into the enum needs its string at the same position here and in kNames:
// ErrorKind::Zip has the value 3, and kCodes[3] is "zip".
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "io",           "http",           "json",
    "zip",          "url",            "semver",
    "version_not_found", "platform_not_available", "integrity_failed",
    "invalid_manifest",  "version_running",        "already_installing",
    "not_installed",     "no_manifest_url",        "cancelled",
    "offline_no_cache",  "missing_client_exe",     "install_corrupt",
    "already_locked",    "port_unavailable",       "server_not_found",
    "invalid_profile",   "other",
};

constexpr std::array<std::string_view, kErrorKindCount> kNames = {
    "Io",           "Http",           "Json",
    "Zip",          "Url",            "Semver",
    "VersionNotFound", "PlatformNotAvailable", "IntegrityFailed",
    "InvalidManifest", "VersionRunning",       "AlreadyInstalling",
    "NotInstalled",    "NoManifestUrl",        "Cancelled",
    "OfflineNoCache",  "MissingClientExe",     "InstallCorrupt",
    "AlreadyLocked",   "PortUnavailable",      "ServerNotFound",
    "InvalidProfile",  "Other",
};

// Relies on the enum's order: Io (0) to Semver (5) are the kinds that wrap a lower layer's error.
// A kind inserted before Semver would count as wrapping too, and source() would hand out its
// payload.
bool is_wrapping(ErrorKind k) { return static_cast<int>(k) <= static_cast<int>(ErrorKind::Semver); }

}  // namespace

// The index is not checked, so the kind must be one of the enumerators.
std::string_view error_kind_code(ErrorKind kind) { return kCodes[static_cast<std::size_t>(kind)]; }
std::string_view error_kind_name(ErrorKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable and is not checked here.
// An empty text gives just the two quotes.
std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The unsigned type matters: where char is signed, a UTF-8 byte would be negative, pass the
    // test c < 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

LauncherError LauncherError::io(std::error_code ec) {
    LauncherError e(ErrorKind::Io, fmt::format("{} (os error {})", ec.message(), ec.value()));
    e.os_error_ = ec;
    // The comparison with std::errc goes through the code's category, so it matches a system code
    // such as ENOSPC without naming a platform's number.
    if (ec == std::errc::no_space_on_device) e.cause_ = ErrorCause::NoDiskSpace;
    return e;
}
LauncherError LauncherError::io_errno(int err) { return io(std::error_code(err, std::system_category())); }
// Error texts reach the page, the logs and the bundle: a URL in them never carries its
// credentials.
LauncherError LauncherError::io_message(std::string message) { return {ErrorKind::Io, redact_urls_in(message)}; }
// Takes the code and the cause from io_errno, which keeps the rule for a full disk in one place.
// The system's own wording is dropped: the text stays the caller's message.
LauncherError LauncherError::io_message(std::string message, int err) {
    const LauncherError os = io_errno(err);
    LauncherError e(ErrorKind::Io, redact_urls_in(message));
    e.os_error_ = os.os_error_;
    e.cause_ = os.cause_;
    return e;
}
LauncherError LauncherError::http(std::string m) { return {ErrorKind::Http, redact_urls_in(m)}; }
LauncherError LauncherError::json(std::string m) { return {ErrorKind::Json, redact_urls_in(m)}; }
LauncherError LauncherError::zip(std::string m) { return {ErrorKind::Zip, std::move(m)}; }
LauncherError LauncherError::url(std::string m) { return {ErrorKind::Url, redact_urls_in(m)}; }
LauncherError LauncherError::semver(std::string m) { return {ErrorKind::Semver, std::move(m)}; }
LauncherError LauncherError::version_not_found(std::string v) { return {ErrorKind::VersionNotFound, std::move(v)}; }
// first_ holds the version and second_ the platform. debug() prints them in this order, display()
// in the reverse one.
LauncherError LauncherError::platform_not_available(std::string version, std::string platform) {
    return {ErrorKind::PlatformNotAvailable, std::move(version), std::move(platform)};
}
LauncherError LauncherError::integrity_failed(std::string expected, std::string actual) {
    return {ErrorKind::IntegrityFailed, std::move(expected), std::move(actual)};
}
LauncherError LauncherError::invalid_manifest(std::string m) { return {ErrorKind::InvalidManifest, redact_urls_in(m)}; }
LauncherError LauncherError::version_running(std::string v) { return {ErrorKind::VersionRunning, std::move(v)}; }
// Shares the kind of version_running, so both give the same code. A non-empty second_ is the sole
// mark that tells them apart in display(); with an empty server name the text would tell the user
// to close the game. debug() prints first_ alone for this kind.
LauncherError LauncherError::version_serving(std::string v, std::string server) {
    return {ErrorKind::VersionRunning, std::move(v), std::move(server)};
}
LauncherError LauncherError::already_installing(std::string v) { return {ErrorKind::AlreadyInstalling, std::move(v)}; }
LauncherError LauncherError::not_installed(std::string v) { return {ErrorKind::NotInstalled, std::move(v)}; }
LauncherError LauncherError::no_manifest_url() { return {ErrorKind::NoManifestUrl}; }
LauncherError LauncherError::cancelled() { return {ErrorKind::Cancelled}; }
LauncherError LauncherError::offline_no_cache(std::string m) { return {ErrorKind::OfflineNoCache, redact_urls_in(m)}; }
LauncherError LauncherError::missing_client_exe(std::string p) { return {ErrorKind::MissingClientExe, std::move(p)}; }
LauncherError LauncherError::install_corrupt(std::string m) { return {ErrorKind::InstallCorrupt, redact_urls_in(m)}; }
LauncherError LauncherError::already_locked() { return {ErrorKind::AlreadyLocked}; }
// An empty holder gives the same error as the overload without arguments, and display() then falls
// back to its general text.
LauncherError LauncherError::already_locked(std::string holder) { return {ErrorKind::AlreadyLocked, std::move(holder)}; }
LauncherError LauncherError::port_unavailable(std::string m) { return {ErrorKind::PortUnavailable, redact_urls_in(m)}; }
LauncherError LauncherError::server_not_found(std::string m) { return {ErrorKind::ServerNotFound, redact_urls_in(m)}; }
LauncherError LauncherError::invalid_profile(std::string m) { return {ErrorKind::InvalidProfile, redact_urls_in(m)}; }
LauncherError LauncherError::other(std::string m) { return {ErrorKind::Other, redact_urls_in(m)}; }

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a new kind that has no text yet.
std::string LauncherError::display() const {
    switch (kind_) {
        case ErrorKind::Io: return "I/O error: " + first_;
        case ErrorKind::Http: return "HTTP error: " + first_;
        case ErrorKind::Json: return "JSON error: " + first_;
        case ErrorKind::Zip: return "Zip error: " + first_;
        case ErrorKind::Url: return "URL parse error: " + first_;
        case ErrorKind::Semver: return "Semver error: " + first_;
        case ErrorKind::VersionNotFound: return "Version not found in manifest: " + first_;
        case ErrorKind::PlatformNotAvailable:
            return fmt::format("Platform '{}' not available for version '{}'", second_, first_);
        case ErrorKind::IntegrityFailed:
            return fmt::format("Integrity check failed: expected {}, got {}", first_, second_);
        case ErrorKind::InvalidManifest: return "Manifest validation failed: " + first_;
        case ErrorKind::VersionRunning:
            if (!second_.empty()) {
                return fmt::format("Version '{}' is in use by the dedicated server {} \u2014 stop it before deleting",
                                   first_, second_);
            }
            return fmt::format("Version '{}' is currently running \u2014 close the game before deleting", first_);
        case ErrorKind::AlreadyInstalling: return fmt::format("Version '{}' is already installing", first_);
        case ErrorKind::NotInstalled: return fmt::format("Version '{}' is not installed", first_);
        case ErrorKind::NoManifestUrl: return "Manifest URL not configured \u2014 set it in Settings";
        case ErrorKind::Cancelled: return "Install was cancelled";
        case ErrorKind::OfflineNoCache: return "Offline and no cached manifest available: " + first_;
        case ErrorKind::MissingClientExe: return fmt::format("Client executable '{}' missing after extract", first_);
        case ErrorKind::InstallCorrupt: return "Installed version is incomplete or corrupt: " + first_;
        case ErrorKind::AlreadyLocked: return first_.empty() ? "Launcher locked by another instance" : first_;
        // These kinds get no prefix, so their stored text has to read as a whole message by
        // itself.
        case ErrorKind::PortUnavailable:
        case ErrorKind::ServerNotFound:
        case ErrorKind::InvalidProfile:
        case ErrorKind::Other: return first_;
    }
    // Reached only when kind_ holds no enumerator's value. program_fault does not return, so no
    // string is needed after it.
    program_fault("LauncherError: invalid kind");
}

// The shape follows the payload: a bare name without one, parentheses for one text, named members
// for two. integrity_failed("aa", "bb") gives IntegrityFailed { expected: "aa", actual: "bb" }.
std::string LauncherError::debug(bool alternate) const {
    const std::string_view name = error_kind_name(kind_);
    switch (kind_) {
        case ErrorKind::AlreadyLocked:
            if (!first_.empty()) return alternate ? fmt::format("{}(\n    {},\n)", name, debug_quote(first_))
                                                  : fmt::format("{}({})", name, debug_quote(first_));
            return std::string(name);
        case ErrorKind::NoManifestUrl:
        case ErrorKind::Cancelled:
            return std::string(name);
        case ErrorKind::PlatformNotAvailable:
        case ErrorKind::IntegrityFailed: {
            // Both two-payload kinds share the layout below and differ in their member names
            // alone.
            const bool platform = kind_ == ErrorKind::PlatformNotAvailable;
            const char* a = platform ? "version" : "expected";
            const char* b = platform ? "platform" : "actual";
            if (alternate) {
                return fmt::format("{} {{\n    {}: {},\n    {}: {},\n}}", name, a, debug_quote(first_), b,
                                   debug_quote(second_));
            }
            return fmt::format("{} {{ {}: {}, {}: {} }}", name, a, debug_quote(first_), b, debug_quote(second_));
        }
        // The remaining kinds print one payload: not_installed("1.2.0") gives
        // NotInstalled("1.2.0").
        default:
            if (alternate) return fmt::format("{}(\n    {},\n)", name, debug_quote(first_));
            return fmt::format("{}({})", name, debug_quote(first_));
    }
}

std::optional<std::string> LauncherError::source() const {
    if (is_wrapping(kind_)) return first_;
    return std::nullopt;
}

nlohmann::ordered_json LauncherError::to_json() const {
    // An ordered object keeps insertion order, so "kind" is written before "message".
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = std::string(code());
    j["message"] = display();
    return j;
}

nlohmann::ordered_json serialize_launcher_error(const LauncherError& error) { return error.to_json(); }
std::optional<std::string> launcher_error_source(const LauncherError& error) { return error.source(); }

void program_fault(std::string_view message) {
    // A string_view need not end in a null byte, so the precision bounds what is printed; printf
    // takes that precision as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace qh
