#include "upkeep/verify.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/sha256.hpp"
#include "rt/runtime.hpp"
#include "rt/worker_group.hpp"
#include "log/log.hpp"
#include "data/paths.hpp"
#include "data/lock.hpp"
#include "platform/check_reader.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/read_file.hpp"
#include "store/store.hpp"

namespace qh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = QH_TARGET("commands::install");

// Hashing is bound by the cores, and by the disk's queue beyond them.
constexpr unsigned kHashWorkers = 16;
// A run of files for one worker at a time: a few MiB, each file counted a little more than its
// bytes for its open and close, so that runs of small files stay short too.
constexpr std::uint64_t kRunBytes = 4u << 20;
constexpr std::uint64_t kFileCost = 16u << 10;
// Reads of large files; a small file is read whole in one call.
constexpr std::size_t kReadBlock = 1u << 20;

std::optional<std::string> mismatch(const std::string& expected, const std::string& actual) {
    if (actual == expected) return std::nullopt;
    return fmt::format("sha256 mismatch: expected {}, got {}", expected, actual);
}

// One item as its path shows it: the look, then the digest by path.
std::optional<std::string> check_by_path(const fs::path& folder, const VerifyItem& item, std::vector<char>& buffer) {
    FileLook look = look_at_installed_file(folder, item);
    if (!look.needs_hash) return std::move(look.reason);
    auto digest = sha256_file(look.file, buffer);
    if (!digest) return fmt::format("could not hash file: {}", digest.error().display());
    return mismatch(*item.sha256, *digest);
}

// One item with a digest, through the folder's descriptor: one open, one status, the reads.
// Anything but an open file (missing, a link, a path that does not pass) is left to
// check_by_path, which names it as it always has.
std::optional<std::string> check_through(const platform::CheckReader& reader, const fs::path& folder,
                                         const VerifyItem& item, std::vector<char>& buffer, Sha256& hasher) {
    if (!item.sha256 || !item.size || !validate_relative_path(*item.path)) return check_by_path(folder, item, buffer);
    const std::string& path = *item.path;
    auto opened = reader.open_entry(plain_relative_path(path) ? path : plain_relative_form(path));
    if (!opened) return check_by_path(folder, item, buffer);
    const platform::FileStat& st = opened->stat;
    if (st.kind != platform::FileKind::Regular) return std::string("not a file");
    if (st.size != *item.size) return fmt::format("size mismatch: expected {} bytes, got {}", *item.size, st.size);
    hasher.reset();
    const int err = platform::read_whole(opened->fd.get(), st.size, buffer.data(), buffer.size(),
                                         [&](const char* bytes, std::size_t n) { hasher.update({bytes, n}); });
    if (err != 0) return fmt::format("could not hash file: {}", LauncherError::io_errno(err).display());
    return mismatch(*item.sha256, hasher.finish_hex());
}

}  // namespace

nlohmann::ordered_json write_verify_issues(const std::vector<VerifyIssue>& issues) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& i : issues) out.push_back(json::to_json(i));
    return out;
}

FileLook look_at_installed_file(const fs::path& folder, const VerifyItem& item) {
    FileLook look;
    if (auto ok = validate_relative_path(*item.path); !ok) {
        look.reason = fmt::format("invalid {} path: {}", item.label, ok.error());
        return look;
    }
    look.file = join_relative(folder, *item.path);
    auto st = platform::file_stat(look.file, true);
    if (!st) {
        look.reason = "missing";
        return look;
    }
    auto own = platform::file_stat(look.file, false);
    if (st->kind != platform::FileKind::Regular || !own || own->kind == platform::FileKind::Symlink) {
        look.reason = "not a file";
        return look;
    }
    if (item.size && st->size != *item.size) {
        look.reason = fmt::format("size mismatch: expected {} bytes, got {}", *item.size, st->size);
        return look;
    }
    look.needs_hash = item.sha256 != nullptr;
    return look;
}

VerifyReport verify_install(const fs::path& folder, const InstallRecord& record) {
    std::vector<VerifyItem> plan;
    plan.reserve(record.files.size() + record.extracted_files.size() + 2);
    plan.push_back({"client_exe", &record.client_exe, std::nullopt, nullptr});
    if (record.server_exe) plan.push_back({"server_exe", &*record.server_exe, std::nullopt, nullptr});
    for (const auto& f : record.files) plan.push_back({"file", &f.path, f.size_bytes, &f.sha256});
    // An archive install checks what its extraction recorded; one recorded before that, its
    // executables only.
    for (const auto& f : record.extracted_files) plan.push_back({"file", &f.path, f.size_bytes, &f.sha256});

    // Every file is looked at and hashed by the workers, the largest first, in runs of about
    // equal bytes, so that no worker is left with the one large file at the end. A file is
    // opened once, relative to the version folder, and read in as few calls as its size
    // allows; whatever that open meets besides a file is looked at by path, as one file is.
    std::vector<std::optional<std::string>> reasons(plan.size());
    auto reader = platform::CheckReader::open(folder);
    std::vector<std::size_t> order(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return plan[x].size.value_or(0) > plan[y].size.value_or(0); });
    std::vector<std::size_t> runs{0};  // where each run starts in `order`, then the end
    std::uint64_t run_bytes = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        run_bytes += plan[order[k]].size.value_or(0) + kFileCost;
        if (run_bytes >= kRunBytes) {
            runs.push_back(k + 1);
            run_bytes = 0;
        }
    }
    if (runs.back() != order.size()) runs.push_back(order.size());

    // A worker that fails leaves its files unchecked: they are reported, never passed.
    std::vector<char> checked(plan.size(), 0);
    const std::size_t run_count = runs.size() - 1;
    rt::WorkerGroup group(run_count, 1, rt::workers_for(run_count, 1, kHashWorkers));
    Status ran = group.run([&](rt::Worker& w) {
        std::vector<char> buffer(kReadBlock);
        Sha256 hasher;
        while (const auto s = w.next()) {
            for (std::size_t k = runs[s->begin]; k < runs[s->begin + 1]; ++k) {
                const std::size_t i = order[k];
                reasons[i] = reader ? check_through(*reader, folder, plan[i], buffer, hasher)
                                    : check_by_path(folder, plan[i], buffer);
                checked[i] = 1;
            }
        }
    });
    if (!ran)
        for (std::size_t i = 0; i < plan.size(); ++i)
            if (!checked[i]) reasons[i] = fmt::format("could not check file: {}", ran.error().display());

    VerifyReport report;
    report.checked_files = plan.size();
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (reasons[i]) report.issues.push_back({*plan[i].path, std::move(*reasons[i])});
    report.ok = report.issues.empty();
    return report;
}

Result<VerifyReport> verify_version(const fs::path& root, const std::string& version) {
    QH_TRY_ASSIGN(auto loaded, load_install_record(root, version));
    return verify_install(loaded.folder, loaded.record);
}

}  // namespace qh
