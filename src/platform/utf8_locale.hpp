// A UTF-8 character type for the calling thread only, for libraries that convert names
// through the locale (the program itself never sets one, so it runs in "C").
#pragma once

#include <locale.h>

namespace qh {

class ScopedUtf8Ctype {
public:
    ScopedUtf8Ctype();
    ~ScopedUtf8Ctype();
    ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
    ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;
    // False when no UTF-8 locale exists on this system; the thread then keeps its own.
    bool active() const { return locale_ != nullptr; }

private:
    locale_t locale_ = nullptr;
    locale_t previous_ = nullptr;
};

}  // namespace qh
