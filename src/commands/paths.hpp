// Where the launcher keeps its data, and opening those folders in the file manager.
#pragma once

#include <string>

#include "base/error.hpp"
#include "command/app.hpp"
#include "data/paths.hpp"

namespace qh {

// The answer of get_paths: {root, versions_dir, logs_dir}, each as display text.
struct DataPaths {
    std::string root;
    std::string versions_dir;
    std::string logs_dir;
};

OrderedJson data_paths_json(const DataPaths& paths);
// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.

DataPaths get_paths(const AppPaths& paths);
Status open_versions_folder(AppHandle& app, const AppPaths& paths);
Status open_logs_folder(AppHandle& app, const AppPaths& paths);
Status open_install_folder(AppHandle& app, const AppPaths& paths, const std::string& version);

void get_paths_handler(InvokeCall call);
void open_install_folder_handler(InvokeCall call);
void open_logs_folder_handler(InvokeCall call);
void open_versions_folder_handler(InvokeCall call);

}  // namespace qh
