#include "shell/gtk/automation.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace qh::shell {
namespace {

struct AutomationTarget {
    GtkWidget* window;
    WebKitWebView* view;
    std::string name;
    guint64 major = 0, minor = 0, micro = 0;
    bool handed_out = false;
};

// One window ever: the first request gets window "main", a later one (a driver's "new
// window") gets nothing and fails in the driver.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* target = static_cast<AutomationTarget*>(data);
    if (target->handed_out) return nullptr;
    target->handed_out = true;
    return target->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* target = static_cast<AutomationTarget*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, target->name.c_str());
    webkit_application_info_set_version(info, target->major, target->minor, target->micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), target);
}

// The driver ends a session by closing its window; the launcher then ends as if closed.
void on_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<AutomationTarget*>(data)->window); }

}  // namespace

void accept_automation(GtkWidget* window, WebKitWebView* view, const std::string& name, const std::string& version) {
    auto* target = new AutomationTarget{window, view, name};  // lives as long as the window
    unsigned long long major = 0, minor = 0, micro = 0;
    if (std::sscanf(version.c_str(), "%llu.%llu.%llu", &major, &minor, &micro) == 3) {
        target->major = major;
        target->minor = minor;
        target->micro = micro;
    }
    WebKitWebContext* context = webkit_web_view_get_context(view);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), target);
    g_signal_connect(view, "close", G_CALLBACK(on_close), target);
}

}  // namespace qh::shell
