/*
 * Matches the command line against the environment variable's value: both together enable
 * automation, one alone yields a note for the caller, and neither yields the silent default.
 */
#include "shell/automation.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qh::shell {

AutomationChoice automation_choice(const std::vector<std::string>& args, const char* env_value) {
    const bool has_switch = args.size() > 1 && std::find(args.begin() + 1, args.end(), kAutomationSwitch) != args.end();
    // An empty value counts as unset. The switch with the value "0" gets the first note.
    const bool has_env = env_value != nullptr && *env_value != '\0';
    AutomationChoice out;
    if (has_switch && has_env && std::string_view(env_value) == "1") {
        out.enabled = true;
    } else if (has_switch) {
        out.note = fmt::format("automation refused: {} needs {}=1 in the environment", kAutomationSwitch, kAutomationEnv);
    } else if (has_env) {
        out.note = fmt::format("automation refused: {} is set but the launcher was not started with {}", kAutomationEnv,
                               kAutomationSwitch);
    }
    return out;
}

}  // namespace qh::shell
