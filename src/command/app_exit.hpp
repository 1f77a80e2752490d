// The exit that uninstall and self-update schedule once they have answered the page.
#pragma once

#include <chrono>
#include <memory>

#include "command/app.hpp"

namespace qh {

// A short-lived thread of its own sleeps `delay`, then asks the application to exit with 0.
void exit_after(std::shared_ptr<AppHandle> app, std::chrono::milliseconds delay);

}  // namespace qh
