// The settings commands: get_config, set_manifest_url, set_channel, set_last_played,
// set_use_steam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "data/app_config.hpp"
#include "command/app.hpp"

namespace qh {

// Fails without saving when the URL has a query but is not absolute, or when its '?' stands inside
// the fragment. On success the result is the configuration after the change.
Result<AppConfig> set_manifest_url(const std::filesystem::path& root, const std::string& url);
Result<AppConfig> set_channel(const std::filesystem::path& root, const std::string& channel);
// Passing no version clears the stored one.
Result<AppConfig> set_last_played(const std::filesystem::path& root, const std::optional<std::string>& version);
Result<AppConfig> set_use_steam(const std::filesystem::path& root, bool enabled);

// The handlers take the call by value and move it on, so a caller must not use it afterwards.
void get_config_handler(InvokeCall call);
void set_manifest_url_handler(InvokeCall call);
void set_channel_handler(InvokeCall call);
void set_last_played_handler(InvokeCall call);
void set_use_steam_handler(InvokeCall call);

}  // namespace qh
