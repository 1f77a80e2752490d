// Whether this start is the test runner's automation start. Only then does the web view accept
// a WebDriver session; it takes the switch and the environment variable together, so neither a
// stray argument nor an inherited variable alone opens the page to a driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qh::shell {

inline constexpr std::string_view kAutomationSwitch = "--automation";
inline constexpr std::string_view kAutomationEnv = "QUILLHAVEN_LAUNCHER_AUTOMATION";

struct AutomationChoice {
    bool enabled = false;
    std::string note;  // why a half request was refused; empty otherwise
};

// `args` is the whole command line, program name first; `env_value` is the variable's value
// or null. Enabled only with the switch after the program name and the variable set to "1".
AutomationChoice automation_choice(const std::vector<std::string>& args, const char* env_value);

}  // namespace qh::shell
