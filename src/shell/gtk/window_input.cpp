/*
 * Turns key presses and mouse buttons into steps through the web view's history, swallows reload
 * keys and cuts the context menu down. The key and button handlers first map the event to a
 * BrowserInput: None returns FALSE, so GTK carries on with the event, while anything else goes
 * through `apply` and returns TRUE, which ends its handling. The menu handler returns what
 * `strip_context_menu` reports, and TRUE there keeps the menu from showing. No state is kept
 * between events.
 */
#include "shell/gtk/window_input.hpp"

#include <vector>

namespace qh::shell {
namespace {

// Caps Lock, Num Lock and held mouse buttons also set bits in the event state. Masking them off
// lets Alt+Left with Num Lock on still equal GDK_MOD1_MASK.
constexpr guint kModifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;

// Ignore matches neither line, and at an end of the history a step does nothing; the callers
// swallow the event all the same.
void apply(WebKitWebView* view, BrowserInput input) {
    if (input == BrowserInput::Back && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
    if (input == BrowserInput::Forward && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer view) {
    const BrowserInput input = key_input(event->keyval, static_cast<GdkModifierType>(event->state));
    if (input == BrowserInput::None) return FALSE;
    apply(WEBKIT_WEB_VIEW(view), input);
    return TRUE;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    const BrowserInput input = button_input(event->button);
    if (input == BrowserInput::None) return FALSE;
    // One step per press: the second press of a double click arrives as a press of its own.
    if (event->type == GDK_BUTTON_PRESS) apply(WEBKIT_WEB_VIEW(widget), input);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return strip_context_menu(menu) ? TRUE : FALSE;
}

}  // namespace

BrowserInput key_input(guint keyval, GdkModifierType state) {
    const guint mods = state & kModifiers;
    switch (keyval) {
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            // An exact match: Ctrl+Alt+Left and Shift+Alt+Left stay with the page.
            return mods == GDK_MOD1_MASK ? BrowserInput::Back : BrowserInput::None;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return mods == GDK_MOD1_MASK ? BrowserInput::Forward : BrowserInput::None;
        case GDK_KEY_Back:
            return BrowserInput::Back;
        case GDK_KEY_Forward:
            return BrowserInput::Forward;
        case GDK_KEY_F5:
        case GDK_KEY_Reload:
        case GDK_KEY_Refresh:
            return BrowserInput::Ignore;
        case GDK_KEY_r:
        case GDK_KEY_R:
            // Ctrl+R and Ctrl+Shift+R are swallowed, while a plain r can be typed and Ctrl+Alt+R
            // reaches the page.
            return (mods & GDK_CONTROL_MASK) && !(mods & GDK_MOD1_MASK) ? BrowserInput::Ignore : BrowserInput::None;
        default:
            return BrowserInput::None;
    }
}

BrowserInput button_input(guint button) {
    // X11 numbers the side buttons of a mouse 8 (back) and 9 (forward).
    if (button == 8) return BrowserInput::Back;
    if (button == 9) return BrowserInput::Forward;
    return BrowserInput::None;
}

bool keeps_context_menu_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
            return true;
        // Custom items and stock actions not listed above end up here and are dropped.
        default:
            return false;
    }
}

// Walks the menu once, remembering in `trailing` a kept separator that no kept item has followed
// yet. Example: Back, sep, Copy, sep, Reload, sep, Paste, sep. Back and the first separator go,
// Reload goes and leaves `last_was_separator` set, so the third separator goes too, and the last
// one is dropped as `trailing`. Copy, sep, Paste remain.
bool strip_context_menu(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> drop;
    bool last_was_separator = true;  // a separator at the top goes too
    WebKitContextMenuItem* trailing = nullptr;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (last_was_separator) {
                drop.push_back(item);
            } else {
                last_was_separator = true;
                trailing = item;
            }
            continue;
        }
        if (!keeps_context_menu_action(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
            continue;
        }
        last_was_separator = false;
        trailing = nullptr;
    }
    if (trailing) drop.push_back(trailing);
    // Removal waits until the walk is over, because it changes the list that the loop above steps
    // through.
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0;
}

void attach_window_input(GtkWidget* window, WebKitWebView* view) {
    // On the window, so a key reaches us before the focused web view sees it.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace qh::shell
