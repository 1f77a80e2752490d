// The running launcher's own version.
#pragma once

namespace qh {

inline constexpr const char* kLauncherVersion = QH_VERSION;

}  // namespace qh
