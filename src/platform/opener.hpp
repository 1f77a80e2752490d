// Opening a path or URL with the desktop's default handler.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace qh::platform {

// Starts `xdg-open` with the target as its one argument (an argument vector, never a shell
// line). A local path must exist. The handler's early failure (within `settle`) is reported
// with its exit status; one still running by then counts as opened.
Status open_with_default_handler(std::string_view target,
                                 std::chrono::milliseconds settle = std::chrono::milliseconds(3000));

}  // namespace qh::platform
