// The sample release's `launcher` block: a stand-in update installer for an installed layout.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

struct LauncherUpdateOptions {
    std::filesystem::path prefix;   // where `cmake --install` put the launcher that is to be updated
    std::filesystem::path payload;  // the launcher binary the installer puts in place
    std::string version = "0.8.0";
};

// The installer's text: a /bin/sh script that, started with "/S", replaces
// PREFIX/lib/quillhaven-launcher/quillhaven-launcher with the payload appended to it.
std::string stand_in_installer(const std::filesystem::path& prefix, const std::string& version,
                               const std::string& payload);

// Writes launcher/QuillhavenLauncher-<version>-setup into `out` and returns the manifest's
// `launcher` block naming it with its size and digest.
nlohmann::ordered_json write_launcher_block(const std::filesystem::path& out, const LauncherUpdateOptions& options);
