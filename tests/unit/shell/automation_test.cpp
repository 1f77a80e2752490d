// Which starts accept a WebDriver session: only the switch and the variable together.
#include <gtest/gtest.h>

#include "shell/automation.hpp"

namespace qh::shell {
namespace {

TEST(AutomationChoice, NeedsTheSwitchAndTheVariableTogether) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        bool enabled;
        const char* note_part;  // expected in the note, or "" for no note
    };
    const Case cases[] = {
        {{"quillhaven-launcher"}, nullptr, false, ""},
        {{"quillhaven-launcher", "--automation"}, "1", true, ""},
        {{"quillhaven-launcher", "--other", "--automation"}, "1", true, ""},
        {{"quillhaven-launcher", "--automation"}, nullptr, false, "needs QUILLHAVEN_LAUNCHER_AUTOMATION=1"},
        {{"quillhaven-launcher", "--automation"}, "", false, "needs QUILLHAVEN_LAUNCHER_AUTOMATION=1"},
        {{"quillhaven-launcher", "--automation"}, "yes", false, "needs QUILLHAVEN_LAUNCHER_AUTOMATION=1"},
        {{"quillhaven-launcher"}, "1", false, "not started with --automation"},
        // The program name is not a switch, and a switch must match whole.
        {{"--automation"}, "1", false, "not started with --automation"},
        {{"quillhaven-launcher", "--automation=1"}, "1", false, "not started with --automation"},
        {{"quillhaven-launcher", "automation"}, "1", false, "not started with --automation"},
    };
    for (const auto& c : cases) {
        const auto choice = automation_choice(c.args, c.env);
        const std::string label = ::testing::PrintToString(c.args) + " env=" + (c.env ? c.env : "<unset>");
        EXPECT_EQ(choice.enabled, c.enabled) << label;
        if (*c.note_part)
            EXPECT_NE(choice.note.find(c.note_part), std::string::npos) << label << ": " << choice.note;
        else
            EXPECT_EQ(choice.note, "") << label;
    }
}

}  // namespace
}  // namespace qh::shell
