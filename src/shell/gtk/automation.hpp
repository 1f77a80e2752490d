// The automation start's side of window "main": its web context accepts a WebDriver session
// and answers it with the main web view. Everything else stays as in a normal start.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qh::shell {

// `view` must have been created with "is-controlled-by-automation"; `window` holds it.
// `name` and `version` ("major.minor.micro") are what the session reports as the browser.
void accept_automation(GtkWidget* window, WebKitWebView* view, const std::string& name, const std::string& version);

}  // namespace qh::shell
