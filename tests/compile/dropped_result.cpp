// Compiled by tests/scripts/compile_fail_test.sh: as it stands it must build; with one of the
// DROP_ macros, a Result nobody reads, it must not.
#include "base/error.hpp"

namespace {

qh::Result<int> parse(int x) {
    if (x < 0) return qh::fail(qh::LauncherError::other("negative"));
    return x;
}
qh::Status check(int x) { return x < 0 ? qh::Status(qh::fail(qh::LauncherError::other("negative"))) : qh::Status{}; }

qh::Result<int> twice(int x) {
    QH_TRY_ASSIGN(const int value, parse(x));
    QH_TRY(check(value));
    return value * 2;
}

}  // namespace

int main() {
#if defined(DROP_RESULT)
    parse(1);
#elif defined(DROP_STATUS)
    check(1);
#elif defined(DROP_IN_TEMPLATE)
    [](auto f) { f(1); }(parse);
#endif
    return twice(2) ? 0 : 1;
}
