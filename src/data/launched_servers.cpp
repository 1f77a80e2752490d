/*
 * Keeps one JSON record per started server in the token folder and settles on a sweep which
 * servers still run. Writing names the file after the server id; the sweep relies on that name,
 * judges each record's process and either returns, keeps or forgets it. Forgetting removes the
 * token file along with the record.
 */
#include "data/launched_servers.hpp"

#include "data/paths.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "platform/read_file.hpp"

namespace qh {
namespace {

constexpr std::string_view kRecordSuffix = ".json";

}  // namespace

fs::path launched_server_record_path(const fs::path& tokens_dir, const std::string& server_id) {
    return join_owned(tokens_dir, server_id + std::string(kRecordSuffix));
}

Status write_launched_server(const fs::path& tokens_dir, const LaunchedServerRecord& record) {
    const fs::path path = launched_server_record_path(tokens_dir, record.server_id);
    const std::string body = json::dump_pretty(record);
    // The sweep reads with this same cap, so a larger record could be written but never read back;
    // it is refused before the folder is touched.
    if (body.size() > kLaunchedServerRecordCap) return fail(over_file_cap(path, body.size(), kLaunchedServerRecordCap));
    QH_TRY(platform::ensure_private_dir(tokens_dir));
    return platform::write_private_file(path, body);
}

std::optional<fs::path> launched_server_token_path(const fs::path& tokens_dir, const LaunchedServerRecord& record) {
    const fs::path name(record.token_file);
    // Only a bare file name passes: "a/b" has the filename "b" and is refused. "." and ".." equal
    // their own filename, so they need their own tests.
    if (record.token_file.empty() || name.filename() != name || name == "." || name == "..") return std::nullopt;
    return tokens_dir / name;
}

void forget_launched_server(const fs::path& tokens_dir, const std::string& server_id, const fs::path& token_file) {
    // Token first: if the run stops between the two removals, the record still names the token and
    // a later sweep can finish. An empty path means there is no token to remove, and failed
    // removals are ignored.
    if (!token_file.empty()) (void)platform::remove_path(token_file);
    (void)platform::remove_path(launched_server_record_path(tokens_dir, server_id));
}

platform::ProcessMatch judge_launched_server(const LaunchedServerRecord& record) {
    // The pid alone could name a later process, so the start ticks and boot id are compared with
    // it.
    return platform::match_process(record.pid, record.identity());
}

std::vector<LaunchedServerRecord> sweep_launched_servers(
    const fs::path& tokens_dir, const std::function<void(const LaunchedServerRecord&)>& gone,
    const std::function<platform::ProcessMatch(const LaunchedServerRecord&)>& judge) {
    std::vector<LaunchedServerRecord> live;
    for (const fs::path& path : platform::folder_entries(tokens_dir)) {
        // Token files share this folder; entries without the record suffix are passed over, not
        // removed.
        if (path.extension() != kRecordSuffix) continue;
        auto text = read_whole_file(path, kLaunchedServerRecordCap);
        if (!text) continue;  // unreadable now is not the same as gone
        auto record = json::parse<LaunchedServerRecord>(*text);
        // The id must match the file name, since forgetting finds the file by id: a record for "b"
        // inside "a.json" would lead to b.json being removed.
        if (!record || record->server_id + std::string(kRecordSuffix) != path.filename().string()) {
            (void)platform::remove_path(path);  // no server can be known by it
            continue;
        }
        switch (judge ? judge(*record) : judge_launched_server(*record)) {
            case platform::ProcessMatch::Same:
                live.push_back(std::move(*record));
                break;
            case platform::ProcessMatch::Unsure:
                break;  // perhaps still running: a later run may know
            case platform::ProcessMatch::Gone: {
                // Called while the record and token files are still on disk.
                if (gone) gone(*record);
                const auto token = launched_server_token_path(tokens_dir, *record);
                // A token name that was refused becomes an empty path, so only the record goes.
                forget_launched_server(tokens_dir, record->server_id, token.value_or(fs::path()));
                break;
            }
        }
    }
    return live;
}

}  // namespace qh
