/*
 * Runs the launcher's GTK shell; main returns 0 once shell::run returns.
 */
#include "shell/gtk/shell_app.hpp"

namespace qh {

void launcher_main() { shell::run(); }

}  // namespace qh

int main() { qh::launcher_main(); }
