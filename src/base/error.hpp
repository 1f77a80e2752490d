// The one error type of every command and fallible function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace qh {

// Order is fixed: the position is the tag, and it indexes the code table.
enum class ErrorKind : std::uint8_t {
    Io,
    Http,
    Json,
    Zip,
    Url,
    Semver,
    VersionNotFound,
    PlatformNotAvailable,
    IntegrityFailed,
    InvalidManifest,
    VersionRunning,
    AlreadyInstalling,
    NotInstalled,
    NoManifestUrl,
    Cancelled,
    OfflineNoCache,
    MissingClientExe,
    InstallCorrupt,
    AlreadyLocked,
    // Dedicated servers: a port that a server or another program holds (or no free block is
    // left), a server id that names no server the action may reach, a profile that no start
    // or save accepts. Their texts are free, like Other's.
    PortUnavailable,
    ServerNotFound,
    InvalidProfile,
    Other,
};

inline constexpr std::size_t kErrorKindCount = 23;

// What code acting on an error tells apart beside its kind. It never reaches the page: the
// wire kind stays the one the variant fixes, so a refinement here shifts no page's reaction.
enum class ErrorCause : std::uint8_t {
    None,
    // A write found no room: the disk said so, or the margin kept free on it refused.
    NoDiskSpace,
    // Archive content that does not read as its format: damaged, truncated or inconsistent.
    DamagedArchive,
    // Archive content in a method, filter or encryption that the readers do not decode.
    UnsupportedArchive,
};

// Snake-case code of a kind, as the page receives it.
std::string_view error_kind_code(ErrorKind kind);
// Variant name, as used by the diagnostic form ("NotInstalled").
std::string_view error_kind_name(ErrorKind kind);

class LauncherError {
public:
    // Wrapping variants: they own the lower layer's error, kept as its display text.
    static LauncherError io(std::error_code ec);
    static LauncherError io_errno(int err);
    // An I/O failure that has no OS code (for example "unexpected end of file").
    static LauncherError io_message(std::string message);
    // An I/O failure told in words that name what failed, with the OS error behind it.
    static LauncherError io_message(std::string message, int err);
    static LauncherError http(std::string message);
    static LauncherError json(std::string message);
    static LauncherError zip(std::string message);
    static LauncherError url(std::string message);
    static LauncherError semver(std::string message);

    static LauncherError version_not_found(std::string version);
    static LauncherError platform_not_available(std::string version, std::string platform);
    static LauncherError integrity_failed(std::string expected, std::string actual);
    static LauncherError invalid_manifest(std::string message);
    static LauncherError version_running(std::string version);
    // The same refusal for a version whose dedicated server runs from its folder.
    static LauncherError version_serving(std::string version, std::string server);
    static LauncherError already_installing(std::string version);
    static LauncherError not_installed(std::string version);
    static LauncherError no_manifest_url();
    static LauncherError cancelled();
    static LauncherError offline_no_cache(std::string message);
    static LauncherError missing_client_exe(std::string relative_path);
    static LauncherError install_corrupt(std::string message);
    static LauncherError already_locked();
    // Held by work of this launcher that the text names ("1.1.0 is being repaired").
    static LauncherError already_locked(std::string holder);
    static LauncherError port_unavailable(std::string message);
    static LauncherError server_not_found(std::string message);
    static LauncherError invalid_profile(std::string message);
    static LauncherError other(std::string message);

    ErrorKind kind() const { return kind_; }
    std::string_view code() const { return error_kind_code(kind_); }

    // Payloads: the one text of a one-payload variant (the wrapped error's display text for
    // the six wrapping variants); `first`/`second` are version/platform or expected/actual.
    const std::string& text() const { return first_; }
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    // The OS error behind an Io error, when there is one.
    std::optional<std::error_code> os_error() const { return os_error_; }
    ErrorCause cause() const { return cause_; }
    // The same error, marked with what it means; an error made from another passes its cause on.
    LauncherError because(ErrorCause cause) && {
        cause_ = cause;
        return std::move(*this);
    }

    // The text the user sees.
    std::string display() const;
    // Variant name and payload, with texts quoted and escaped; `alternate` spreads the
    // members over indented lines.
    std::string debug(bool alternate = false) const;
    // The wrapped lower-layer error's display text, for the six wrapping variants only.
    std::optional<std::string> source() const;

    // {"kind": code, "message": display}: the only form in which an error reaches the page.
    nlohmann::ordered_json to_json() const;

    bool operator==(const LauncherError&) const = default;

private:
    LauncherError(ErrorKind kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    ErrorKind kind_;
    std::string first_;
    std::string second_;
    std::optional<std::error_code> os_error_;
    ErrorCause cause_ = ErrorCause::None;
};

nlohmann::ordered_json serialize_launcher_error(const LauncherError& error);
std::optional<std::string> launcher_error_source(const LauncherError& error);

// Quoted and escaped form of a text ("a\"b").
std::string debug_quote(std::string_view text);

// A std::expected that may not be dropped: a call whose failure nobody reads fails the build.
template <class T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
public:
    using Expected = std::expected<T, LauncherError>;
    using Expected::Expected;
    Result() requires std::is_default_constructible_v<Expected> = default;
};
using Status = Result<void>;

inline std::unexpected<LauncherError> fail(LauncherError e) { return std::unexpected(std::move(e)); }

// Propagates the error of an expression of type Result<...>, like `?`.
#define QH_TRY(expr)                                                   \
    do {                                                               \
        auto&& qh_try_result_ = (expr);                                \
        if (!qh_try_result_) return ::qh::fail(std::move(qh_try_result_).error()); \
    } while (0)

#define QH_TRY_CONCAT_(a, b) a##b
#define QH_TRY_NAME_(line) QH_TRY_CONCAT_(qh_try_assign_, line)
// `QH_TRY_ASSIGN(auto x, f());` or `QH_TRY_ASSIGN(x, f());`: the value of a Result, or a return of
// its error. A statement of its own (it declares a hidden local).
#define QH_TRY_ASSIGN(lhs, expr)                                                                  \
    auto QH_TRY_NAME_(__LINE__) = (expr);                                                         \
    if (!QH_TRY_NAME_(__LINE__)) return ::qh::fail(std::move(QH_TRY_NAME_(__LINE__)).error()); \
    lhs = *std::move(QH_TRY_NAME_(__LINE__))

// Program fault: a broken invariant. Prints and aborts without unwinding.
[[noreturn]] void program_fault(std::string_view message);

}  // namespace qh
