// Window "main"'s browser keys, side buttons and context menu: history moves, reloads and
// navigation items go, editing stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/window_input.hpp"

namespace qh::shell {
namespace {

// key_input takes the key and the modifier state together. None leaves the key to the page, while
// Ignore marks a reload key that must have no effect.
TEST(WindowInput, KeysMoveThroughHistoryAndReloadKeysDoNothing) {
    const auto alt = GDK_MOD1_MASK;
    const auto ctrl = GDK_CONTROL_MASK;
    const auto shift = GDK_SHIFT_MASK;
    const auto numlock = GDK_MOD2_MASK;  // not a modifier of the user's choosing
    struct Case {
        // The state is a plain guint because combining GDK mask values with | gives an integer in
        // C++; it is cast back for the call.
        guint keyval;
        guint state;
        BrowserInput want;
    };
    // Alt has to be the one chosen modifier for an arrow to move through history: Alt with Num
    // Lock still gives Back, but Alt with Shift gives None. F5 is ignored with or without Ctrl or
    // Shift, whereas the letter needs Ctrl. Both r and R are listed because Shift changes the key
    // value GDK reports.
    const Case cases[] = {
        {GDK_KEY_Left, alt, BrowserInput::Back},
        {GDK_KEY_Left, alt | numlock, BrowserInput::Back},
        {GDK_KEY_KP_Left, alt, BrowserInput::Back},
        {GDK_KEY_Right, alt, BrowserInput::Forward},
        {GDK_KEY_Back, 0, BrowserInput::Back},
        {GDK_KEY_Forward, 0, BrowserInput::Forward},
        // Plain arrows, and arrows with other modifiers, stay the page's (text fields use them).
        {GDK_KEY_Left, 0, BrowserInput::None},
        {GDK_KEY_Left, ctrl, BrowserInput::None},
        {GDK_KEY_Left, alt | shift, BrowserInput::None},
        {GDK_KEY_Right, ctrl | alt, BrowserInput::None},
        {GDK_KEY_F5, 0, BrowserInput::Ignore},
        {GDK_KEY_F5, ctrl, BrowserInput::Ignore},
        {GDK_KEY_F5, shift, BrowserInput::Ignore},
        {GDK_KEY_Reload, 0, BrowserInput::Ignore},
        {GDK_KEY_r, ctrl, BrowserInput::Ignore},
        {GDK_KEY_R, ctrl | shift, BrowserInput::Ignore},
        {GDK_KEY_r, 0, BrowserInput::None},
        {GDK_KEY_R, shift, BrowserInput::None},
        {GDK_KEY_c, ctrl, BrowserInput::None},
        {GDK_KEY_v, ctrl, BrowserInput::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_input(c.keyval, static_cast<GdkModifierType>(c.state)), c.want)
            << gdk_keyval_name(c.keyval) << " state " << c.state;

    // Buttons 8 and 9 are the usual back and forward side buttons under X11. The lower numbers,
    // wheel steps 4 and 5 among them, stay with the page.
    EXPECT_EQ(button_input(8), BrowserInput::Back);
    EXPECT_EQ(button_input(9), BrowserInput::Forward);
    for (guint b : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(button_input(b), BrowserInput::None) << b;
}

// Turns a menu into a list of strings, a dash for a separator and the stock action's number for
// other items, so that two menus compare with ==. The list belongs to the menu and is not freed
// here.
std::vector<std::string> actions_of(WebKitContextMenu* menu) {
    std::vector<std::string> out;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        out.push_back(webkit_context_menu_item_is_separator(item)
                          ? "-"
                          : std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(item))));
    }
    return out;
}

// Writes an action the same way as actions_of, so expected and actual entries match as text.
std::string name(WebKitContextMenuAction a) { return std::to_string(static_cast<int>(a)); }

// A negative number stands for a separator, which cannot clash with a stock action because those
// start at zero. The menu takes over the items appended to it; the caller owns the menu and must
// unref it.
WebKitContextMenu* menu_of(const std::vector<int>& actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (int a : actions) {
        webkit_context_menu_append(menu, a < 0 ? webkit_context_menu_item_new_separator()
                                               : webkit_context_menu_item_new_from_stock_action(
                                                     static_cast<WebKitContextMenuAction>(a)));
    }
    return menu;
}

TEST(WindowInput, ContextMenuLosesNavigationAndKeepsEditing) {
    constexpr int sep = -1;
    const auto back = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, forward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
               stop = WEBKIT_CONTEXT_MENU_ACTION_STOP, reload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
               copy = WEBKIT_CONTEXT_MENU_ACTION_COPY, cut = WEBKIT_CONTEXT_MENU_ACTION_CUT,
               paste = WEBKIT_CONTEXT_MENU_ACTION_PASTE, all = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
               open_new = WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
               download = WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
               inspect = WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
    // left is what should remain, in order, and empty is the value strip_context_menu should
    // return.
    struct Case {
        const char* what;
        std::vector<int> items;
        std::vector<std::string> left;
        bool empty;
    };
    // Separators are tidied after items go. In "navigation between editing", removing Back leaves
    // three separators in a row, which become one between Copy and Paste. A separator left at the
    // start or end is dropped, as in the link and selected text rows. The inspector and the link
    // items go as well.
    const Case cases[] = {
        {"the page's background", {back, forward, stop, reload}, {}, true},
        {"with the inspector", {back, forward, reload, sep, inspect}, {}, true},
        {"a text field", {cut, copy, paste, sep, all}, {name(cut), name(copy), name(paste), "-", name(all)}, false},
        {"selected text over navigation", {copy, sep, back, forward, reload}, {name(copy)}, false},
        {"navigation between editing", {copy, sep, back, sep, sep, paste}, {name(copy), "-", name(paste)}, false},
        {"a link", {open_new, download, sep, copy}, {name(copy)}, false},
    };
    for (const auto& c : cases) {
        WebKitContextMenu* menu = menu_of(c.items);
        // The menu is changed in place, so this call has to come before the remaining items are
        // read.
        EXPECT_EQ(strip_context_menu(menu), c.empty) << c.what;
        EXPECT_EQ(actions_of(menu), c.left) << c.what;
        g_object_unref(menu);
    }
}

}  // namespace
}  // namespace qh::shell
