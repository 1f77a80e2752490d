/*
 * Answers path queries and opens the launcher's folders, as functions over AppPaths and thin
 * handlers for invoked calls. Each handler passes its call to cmd::run with a lambda and the
 * sources of the lambda's arguments; the lambda calls the plain function. The three folder
 * functions end in open_folder and differ in what they do first: one makes the folder, one
 * requires it to exist and one goes straight to opening.
 */
#include "commands/paths.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "command/args.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qh {
namespace {

constexpr const char* kTarget = QH_TARGET("commands::launch");
using PathsPtr = std::shared_ptr<AppPaths>;
using AppPtr = std::shared_ptr<AppHandle>;

// Turns a failed open into LauncherError::other, whose text starts with "open_path: ", so the
// three callers report it alike.
Status open_folder(AppHandle& app, const fs::path& folder) {
    Status opened = app.open_with_default(lossy_path_text(folder));
    if (!opened) return fail(LauncherError::other(fmt::format("open_path: {}", opened.error().display())));
    return {};
}

}  // namespace

OrderedJson data_paths_json(const DataPaths& p) {
    OrderedJson j = OrderedJson::object();
    j["root"] = p.root;
    j["versions_dir"] = p.versions_dir;
    j["logs_dir"] = p.logs_dir;
    return j;
}

DataPaths get_paths(const AppPaths& paths) {
    return DataPaths{lossy_path_text(paths.root), lossy_path_text(paths.root / "versions"),
                     lossy_path_text(paths.root / "logs")};
}

Status open_versions_folder(AppHandle& app, const AppPaths& paths) {
    const fs::path folder = paths.root / "versions";
    // Made first, so that there is a folder to show even before a version is installed; a failure
    // here returns as Io and nothing is opened.
    if (const std::error_code ec = platform::make_folders(folder)) return fail(LauncherError::io(ec));
    return open_folder(app, folder);
}

Status open_logs_folder(AppHandle& app, const AppPaths& paths) { return open_folder(app, paths.root / "logs"); }

Status open_install_folder(AppHandle& app, const AppPaths& paths, const std::string& version) {
    const fs::path folder = version_dir(paths.root, version);
    // Nothing is created here: a missing version folder is answered with not_installed, which
    // names the version, before any open is tried.
    if (!platform::file_stat(folder, true)) return fail(LauncherError::not_installed(version));
    return open_folder(app, folder);
}

void get_paths_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget, [](const PathsPtr& paths) { return data_paths_json(get_paths(*paths)); },
             cmd::state<AppPaths>("paths"));
}

void open_install_folder_handler(InvokeCall call) {
    // The sources after the lambda stand in the order of its parameters: app, paths, then the
    // "version" text. Adding or moving a parameter means changing both lists.
    cmd::run(
        std::move(call), kTarget,
        [](const AppPtr& app, const PathsPtr& paths, const std::string& version) {
            return open_install_folder(*app, *paths, version);
        },
        cmd::app(), cmd::state<AppPaths>("paths"), cmd::text("version"));
}

void open_logs_folder_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget,
             [](const AppPtr& app, const PathsPtr& paths) { return open_logs_folder(*app, *paths); }, cmd::app(),
             cmd::state<AppPaths>("paths"));
}

void open_versions_folder_handler(InvokeCall call) {
    cmd::run(std::move(call), kTarget,
             [](const AppPtr& app, const PathsPtr& paths) { return open_versions_folder(*app, *paths); }, cmd::app(),
             cmd::state<AppPaths>("paths"));
}

}  // namespace qh
