// What the launcher's web view leaves out: the page is one flat document served from
// memory by our own scheme, so a browser's caches, GPU compositing and media stacks only
// cost memory and start-up time.
#pragma once

#include <webkit2/webkit2.h>

namespace qh::shell {

void trim_web_context(WebKitWebContext* context);
void trim_web_settings(WebKitSettings* settings);

}  // namespace qh::shell
