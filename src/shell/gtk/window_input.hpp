// What window "main" does with the browser's own keys, mouse buttons and context menu. The
// page is an application, not a document: a reload would drop its record of installs in
// flight, so reload keys and the menu's navigation items are gone, while back and forward
// move through the page's history as in a browser.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qh::shell {

enum class BrowserInput {
    None,     // not ours: the page gets it
    Back,     // one step back in the page's history
    Forward,  // one step forward
    Ignore,   // swallowed: does nothing
};

BrowserInput key_input(guint keyval, GdkModifierType state);
BrowserInput button_input(guint button);

// Whether the web view's context menu keeps an item of this stock action: editing, clipboard,
// spelling and input methods stay; navigation, new windows, downloads and the inspector go.
bool keeps_context_menu_action(WebKitContextMenuAction action);

// Drops the items `keeps_context_menu_action` refuses and the separators left at the ends or
// doubled; true when nothing is left to show.
bool strip_context_menu(WebKitContextMenu* menu);

// Connects the handlers above to the window and its web view.
void attach_window_input(GtkWidget* window, WebKitWebView* view);

}  // namespace qh::shell
