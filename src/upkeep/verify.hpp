// The upkeep of installed versions: finding and reading a version's record and checking its
// folder against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "install/record.hpp"

namespace qh {

// One problem with one checked item; `path` is the record's text for it.
struct VerifyIssue {
    std::string path;
    std::string reason;
};

struct VerifyReport {
    bool ok = true;
    std::vector<VerifyIssue> issues;  // plan order, at most one per item
    std::uint64_t checked_files = 0;
};

inline const auto& json_record(json::tag<VerifyIssue>) {
    static const auto r = json::record<VerifyIssue>("VerifyIssue", json::required("path", &VerifyIssue::path),
                                                    json::required("reason", &VerifyIssue::reason));
    return r;
}
inline const auto& json_record(json::tag<VerifyReport>) {
    static const auto r = json::record<VerifyReport>("VerifyReport", json::required("ok", &VerifyReport::ok),
                                                     json::required("issues", &VerifyReport::issues),
                                                     json::required("checked_files", &VerifyReport::checked_files));
    return r;
}

// The issues as a JSON array of {path, reason}.
nlohmann::ordered_json write_verify_issues(const std::vector<VerifyIssue>& issues);

// One item of a verification: its label ("client_exe", "server_exe" or "file"), the record's
// path for it and what it must match.
struct VerifyItem {
    const char* label;
    const std::string* path;
    std::optional<std::uint64_t> size;
    const std::string* sha256 = nullptr;
};

// What a look at one installed file found: nothing wrong, the reason it is damaged, or (for
// a file whose metadata passed) that its digest is still to be compared.
struct FileLook {
    std::optional<std::string> reason;
    bool needs_hash = false;
    std::filesystem::path file;
};
// Path rule, presence, kind ("a file" is a regular file reached without a link at its own
// name) and size; the digest is left to the caller.
FileLook look_at_installed_file(const std::filesystem::path& folder, const VerifyItem& item);

// Every item of the record, in plan order; never fails. Digests are computed in parallel on
// the blocking pool, each worker with one buffer, so memory does not grow with file sizes.
VerifyReport verify_install(const std::filesystem::path& folder, const InstallRecord& record);

Result<VerifyReport> verify_version(const std::filesystem::path& root, const std::string& version);

}  // namespace qh
