// The application on GTK 3 + WebKitGTK: window "main" with its web view, the application's
// URI scheme, the IPC bridge, the plug-ins and the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "shell/ipc.hpp"
#include "shell/serve.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qh::shell {

class Window {
public:
    Window(std::string label, GtkWidget* window, WebKitWebView* view) : label_(std::move(label)), window_(window), view_(view) {}
    const std::string& label() const { return label_; }
    Status unminimize();
    Status set_focus();
    GtkWidget* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    std::string label_;
    GtkWidget* window_;
    WebKitWebView* view_;
};

class ShellApp {
public:
    virtual ~ShellApp() = default;
    virtual Window* window(std::string_view label) = 0;
    virtual std::shared_ptr<Bridge> bridge() = 0;
    // Ends the event loop with `code`; any thread.
    virtual void request_exit(int code) = 0;
};

// The single-instance callback: brings window "main" forward; the second start's arguments
// and folder are not used.
void on_second_instance(ShellApp& app, const std::vector<std::string>& args, const std::string& cwd);

// Assembles the application and runs the event loop; the process ends inside.
[[noreturn]] void run();

}  // namespace qh

namespace qh {
// The executable's entry point.
[[noreturn]] void launcher_main();
}  // namespace qh
