/*
 * Puts the calling thread on the first UTF-8 locale found; destroy the object on that same thread,
 * since uselocale acts per thread.
 */
#include "platform/utf8_locale.hpp"

#include <initializer_list>

namespace qh {

ScopedUtf8Ctype::ScopedUtf8Ctype() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        locale_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
        if (locale_) break;
    }
    if (locale_) previous_ = ::uselocale(locale_);
}

ScopedUtf8Ctype::~ScopedUtf8Ctype() {
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
}

}  // namespace qh
