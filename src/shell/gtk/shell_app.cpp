/*
 * Runs the launcher's window from process start to process end. `run` builds the context, settles
 * which instance goes on, then gives the main thread to GTK's loop. The page's files come from the
 * context through a custom URI scheme, and its script messages go to the bridge. Answers collect
 * in the bridge's outbox, whose wake leads to `flush`, which runs them as script in the page. When
 * the loop ends, `run` clears the state, finishes an uninstall if there was one, and leaves
 * without running destructors.
 */
#include "shell/gtk/shell_app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/dispatch.hpp"
#include "maintenance/uninstall.hpp"
#include "rt/runtime.hpp"
#include "log/log.hpp"
#include "platform/data_root.hpp"
#include "platform/heap.hpp"
#include "platform/opener.hpp"
#include "shell/automation.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/window_input.hpp"
#include "shell/gtk/web_tuning.hpp"
#include "shell/link_handler.hpp"
#include "shell/serve.hpp"
#include "shell/setup_hook.hpp"
#include "shell/single_instance.hpp"

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = QH_TARGET("shell::window");
constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr guint kQuietSeconds = 3;

// The kernel ends each argument with a NUL, so an argument is stored when its NUL is met, and an
// empty one is kept as an empty string. If the file cannot be read the list is empty, without even
// the program name.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> out;
    std::string all = s.str(), cur;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// The `error_code` form does not throw when the working directory has been deleted; the result is
// then empty.
std::string current_dir() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

class GtkShellApp;
// Set by `run` once the app exists and nulled after the main loop, so that a second start's
// callback outside that span finds null and does nothing.
std::atomic<GtkShellApp*> g_app{nullptr};

// The signal handlers and main-loop callbacks hold a raw pointer to this object, so it must
// outlive the web view and every queued callback. `run` therefore never deletes it.
class GtkShellApp final : public ShellApp {
public:
    // `context` is kept by reference and must outlive the app. `ops.exit` is filled in here,
    // before the bridge takes `ops` over, so a value set by the caller is replaced.
    GtkShellApp(const AppContext& context, HostOps ops, bool automation) : context_(context), automation_(automation) {
        ops.exit = [this](int code) { request_exit(code); };
        bridge_ = Bridge::create(context_, std::move(ops), handle_invoke);
    }

    // Null for any label but that of the main window, and for that one too until
    // `create_main_window` has run.
    Window* window(std::string_view label) override {
        return main_ && main_->label() == label ? main_.get() : nullptr;
    }
    std::shared_ptr<Bridge> bridge() override { return bridge_; }

    // The code is stored before the quit is passed on, so `run` finds it when the loop returns.
    // With several requests the last code stored before that counts; closing the window stores
    // none, which leaves 0.
    void request_exit(int code) override {
        exit_code_.store(code);
        g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    int exit_code() const { return exit_code_.load(); }

    // Builds window "main" and its web view from the context; nothing is loaded yet.
    void create_main_window() {
        const WindowConfig* config = context_.window("main");
        if (!config) program_fault("Failed to setup app: the context lists no window \"main\"");

        WebKitWebsiteDataManager* data = nullptr;
        // The setup hook resolves the same root for everything else; here it only names the
        // folder WebKit keeps its profile in, and WebKit creates it on first use.
        if (auto root = platform::resolve_data_root()) {
            const std::string base = (*root / "webview").string();
            const std::string cache = (*root / "webview" / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            // Without a data root the profile lives in memory only, so the page still works but
            // keeps nothing for the next start.
            data = webkit_website_data_manager_new_ephemeral();
        }
        WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        trim_web_context(web);
        const std::string scheme(kAppScheme);
        webkit_web_context_register_uri_scheme(web, scheme.c_str(), &GtkShellApp::on_scheme, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connected before the name is registered, so that no message can arrive without a
        // receiver. The signal's detail after "::" has to equal the registered name.
        g_signal_connect(content, "script-message-with-reply-received::qhIpc", G_CALLBACK(&GtkShellApp::on_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "qhIpc", nullptr);
        // Injected at document start, the link handler is in place before the page's own scripts
        // run; frames inside the page do not get it.
        WebKitUserScript* links = webkit_user_script_new(kOpenerLinkHandler, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, links);
        webkit_user_script_unref(links);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, config->javascript);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        trim_web_settings(settings);

        // The context, the content manager and the automation flag can be given only while the
        // view is constructed, hence `g_object_new` with properties instead of setters afterwards.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                  content, "settings", settings, "is-controlled-by-automation",
                                                  automation_ ? TRUE : FALSE, nullptr));
        // The view holds references of its own by now; these three drop the ones from creation.
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(web);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShellApp::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShellApp::on_load_changed), this);
        g_signal_connect(view, "create", G_CALLBACK(&GtkShellApp::on_create), this);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config->width, config->height);
        GdkGeometry hints{};
        hints.min_width = config->min_width;
        hints.min_height = config->min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window), config->resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config->decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), config->closable);
        set_icon(window);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // Each way of closing the window ends here, including an automation session's close, which
        // destroys the window itself.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
        attach_window_input(window, view);
        if (automation_) accept_automation(window, view, context_.product_name, context_.version);

        main_ = std::make_unique<Window>(config->label, window, view);
        // While the main loop runs, `flush` is called on the main thread whatever thread wakes the
        // outbox, because GTK and WebKit must be used from there. `main_` is set first, as `flush`
        // drops what it drains without it.
        bridge_->outbox().set_wake([this] {
            g_main_context_invoke(nullptr, [](gpointer self) -> gboolean {
                static_cast<GtkShellApp*>(self)->flush();
                return G_SOURCE_REMOVE;
            }, this);
        });
        if (config->visible) gtk_widget_show_all(window);
    }

    // Starts loading the page, then runs the setup hook once in the same main-loop turn: the
    // web process starts up while the hook works, and since the page's files and calls are
    // served on this thread, none of them is served before the hook returns.
    void start() {
        // An idle source runs only once `gtk_main` turns, so `run` can call this beforehand, and
        // an exit requested during the hook has a loop to end. A failed hook ends the launcher
        // through `program_fault`.
        g_idle_add_full(G_PRIORITY_HIGH, [](gpointer self) -> gboolean {
            auto* app = static_cast<GtkShellApp*>(self);
            const std::string root = std::string(kAppOrigin) + "/";
            webkit_web_view_load_uri(app->main_->view(), root.c_str());
            if (auto setup = run_setup_hook(app->bridge_->app()); !setup)
                program_fault(setup_fault_message(setup.error()));
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }

private:
    void set_icon(GtkWidget* window) {
        const auto icon = context_.default_window_icon;
        // Four bytes a pixel, RGBA: a 32 by 32 icon must hold exactly 4,096 bytes. Any other size
        // leaves the window without an icon, since the pixbuf would otherwise read past the data
        // or show it skewed. The cast keeps the product from overflowing a narrower type.
        if (icon.size() != size_t(context_.icon_width) * context_.icon_height * 4) return;
        // The pixels are not copied, so they must stay in place as long as the icon is used; the
        // context that names them lives until the process ends.
        GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context_.icon_width,
                                                      context_.icon_height, context_.icon_width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }

    // The view has no URI before its first load, which counts as not showing the page.
    bool showing_app_page() const {
        const char* uri = webkit_web_view_get_uri(main_->view());
        return uri && is_app_origin(uri);
    }

    void flush() {
        // Draining comes before the page check, so answers that find another page are dropped, not
        // held back for it.
        auto messages = bridge_->outbox().drain();
        if (messages.empty() || !main_) return;
        // Answers go only into our own page; navigation away is refused, so this holds.
        if (!showing_app_page()) return;
        const std::string script = deliver_script(messages);
        webkit_web_view_evaluate_javascript(main_->view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return_heap_when_quiet();
    }

    // A burst of commands (the page's start, a poll, an install) leaves freed blocks in the
    // worker threads' malloc arenas, which the allocator keeps; once the page has had no
    // answer for a while they go back to the system, so that an idle launcher holds only
    // what it uses.
    void return_heap_when_quiet() {
        // Each delivery restarts the countdown: with answers at 0 and 2 seconds the heap is
        // returned at about 5, not at 3.
        if (quiet_source_) g_source_remove(quiet_source_);
        quiet_source_ = g_timeout_add_seconds(kQuietSeconds, [](gpointer self) -> gboolean {
            // The source is gone once this returns. Cleared here, its id is not passed to
            // `g_source_remove` by the next delivery.
            static_cast<GtkShellApp*>(self)->quiet_source_ = 0;
            platform::return_free_heap();
            return G_SOURCE_REMOVE;
        }, this);
    }

    // Every path finishes the request exactly once: with an error for a foreign origin, with an
    // error when there is no asset to serve, or with the asset and its content policy. A request
    // left unfinished would keep the page waiting.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
        auto* app = static_cast<GtkShellApp*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri || !is_app_origin(uri)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the application's origin");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = serve_asset(app->context_.assets, path ? path : "");
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page build holds no index.html");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Read before the move below, after which the asset's body no longer has a dependable
        // size.
        const gsize size = asset->body.size();
        // WebKit reads the stream after this function has returned, so the body moves to the heap.
        // The `GBytes` points into that string without copying it and deletes it when its last
        // reference goes, which is after the stream is done with it.
        auto* body = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const std::string policy(kContentPolicy);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        // The response takes ownership of the headers, which is why they are not released with the
        // response and the stream below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Passes one message from the page to the bridge as text. A string is taken as it is and any
    // other value is written out as JSON, so the page may post either form.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* app = static_cast<GtkShellApp*>(self);
        std::string text;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
        } else {
            char* s = jsc_value_to_json(value, 0);
            text = s ? s : "";
            g_free(s);
        }
        // Only this window's web view has the handler; its origin is checked per message.
        app->bridge_->receive(text, CallSource{app->main_->label(), app->showing_app_page()});
        // This only settles the promise of the page's post call, with null. The command's own
        // answer comes later, through the outbox and `flush`.
        JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, ack);
        g_object_unref(ack);
        return TRUE;
    }

    // Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to
    // WebKit's default, which lets the load go on.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* app = static_cast<GtkShellApp*>(self);
        // This must come before the cast: a response decision is not a navigation decision, and
        // the calls below would be made on the wrong type.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri_c = webkit_uri_request_get_uri(request);
        const std::string uri = uri_c ? uri_c : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No second window ever; an allowed external URL goes to the desktop instead.
            webkit_policy_decision_ignore(decision);
            if (app->context_.permissions.opener_url_allowed(uri)) {
                // The task gets its own share of the bridge and its own copy of the URL, since
                // WebKit's request does not outlive this handler. Opening on a task keeps the main
                // thread from waiting for the desktop's handler.
                auto bridge = app->bridge_;
                rt::spawn([bridge, uri] {
                    if (auto opened = bridge->ops().open(uri); !opened)
                        QH_WARN(kTarget, "cannot open a new-window link", log::display("url", std::string_view(uri)),
                                log::display("error", std::string_view(opened.error().display())));
                });
            } else {
                QH_WARN(kTarget, "new window refused", log::display("url", std::string_view(uri)));
            }
            return TRUE;
        }
        if (is_app_origin(uri)) return FALSE;
        QH_WARN(kTarget, "navigation away from the application refused", log::display("url", std::string_view(uri)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // A new document: answers meant for the old one must not reach it.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellApp*>(self)->bridge_->new_document();
    }

    // Null means that no view is made for the page's request to open a window, whatever the policy
    // handler decided.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    const AppContext& context_;
    const bool automation_;
    std::shared_ptr<Bridge> bridge_;
    std::unique_ptr<Window> main_;
    std::atomic<int> exit_code_{0};
    guint quiet_source_ = 0;  // the pending return of free heap, main thread only
};

// The result slot shared by `build_context` and its thread. It lives on the waiting function's
// stack, so the thread must be joined before that function returns or reads it.
struct ContextThread {
    std::optional<AppContext> context;
    bool faulted = false;
};

// An exception that left a thread's start function would terminate the process at once; caught
// here, it becomes a flag that `build_context` reports with a message.
void* context_thread(void* arg) {
    auto* out = static_cast<ContextThread*>(arg);
    try {
        out->context.emplace(context_thread_body(embedded_assets()));
    } catch (...) {
        out->faulted = true;
    }
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextThread result;
    pthread_t thread;
    // `pthread_create` returns its error code and does not set `errno`, so the message is built
    // from `rc`. The attributes matter only during this call and can be destroyed right after it.
    const int rc = pthread_create(&thread, &attr, &context_thread, &result);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        program_fault(fmt::format("unable to create thread with 8MiB stack: Os {{ code: {}, message: {} }}", rc,
                                  debug_quote(std::strerror(rc))));
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(thread, "create-context");
    pthread_join(thread, nullptr);
    if (result.faulted || !result.context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*result.context);
}

// The web view's helper processes (network, web content): this process's children that
// WebKit names after itself.
std::vector<pid_t> web_helpers() {
    // Finds the helpers by reading /proc. A process that ends between the listing and the read has
    // no stat line left and is skipped.
    std::vector<pid_t> out;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // For "812 (WebKitNetworkPr) S 700" `open` is 4 and `close` is 20, so the name is
        // "WebKitNetworkPr" and the rest reads as state S and parent 700. The kernel cuts names to
        // 15 characters, so only the prefix is compared.
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        if (!(rest >> state >> ppid) || ppid != self || !comm.starts_with("WebKit")) continue;
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// After an uninstall that deleted the data root: the web view's helpers wrote into it until
// the end (their storage), so they are ended first, then the root is deleted again. Nothing of
// it can come back after that.
void finish_data_removal(const fs::path& root) {
    // The list is taken while the helpers still run, since a killed one soon loses its entry or
    // its name. All are killed before the first wait, so they end side by side.
    std::vector<pid_t> helpers = web_helpers();
    for (pid_t pid : helpers) (void)kill(pid, SIGKILL);
    // A signal only starts the end of a process. Waiting makes sure that none can still write a
    // file when the root is deleted below.
    for (pid_t pid : helpers) {
        // GLib may reap a helper itself; then it is gone all the same.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (std::string left = delete_data_root(root); !left.empty())
        std::fprintf(stderr, "uninstall: the data root kept %s\n", left.c_str());
}

}  // namespace

Status Window::unminimize() {
    if (!window_) return fail(LauncherError::other("the window is gone"));
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

Status Window::set_focus() {
    if (!window_) return fail(LauncherError::other("the window is gone"));
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

// A second start only brings the window forward; its arguments and directory change nothing. It
// may come before the window exists, and then nothing happens.
void on_second_instance(ShellApp& app, const std::vector<std::string>&, const std::string&) {
    Window* main = app.window("main");
    if (!main) return;
    (void)main->unminimize();
    (void)main->set_focus();
    QH_DEBUG(kTarget, "window main brought forward for a second start");
}

void run() {
    // The single-instance hand-over, then the opener, once the context exists: a second start
    // ends before any window and before the data root.
    AppContext context = build_context();

    auto decision = acquire_single_instance(default_instance_dir(context.identifier),
                                            SecondStart{own_arguments(), current_dir()}, [](SecondStart start) {
                                                // `g_main_context_invoke` carries a single pointer,
                                                // so the request travels on the heap. The
                                                // `unique_ptr` in the callback takes it back and
                                                // frees it even when there is no app to tell.
                                                auto* heap = new SecondStart(std::move(start));
                                                g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
                                                    std::unique_ptr<SecondStart> s(static_cast<SecondStart*>(p));
                                                    if (auto* app = g_app.load()) on_second_instance(*app, s->args, s->cwd);
                                                    return G_SOURCE_REMOVE;
                                                }, heap);
                                            });
    if (decision.role == InstanceRole::HandedOver) {
        if (!decision.note.empty()) std::fprintf(stderr, "%s\n", decision.note.c_str());
        // `_Exit` does not flush the standard streams, so the note has to be pushed out first.
        std::fflush(stderr);
        std::_Exit(0);
    }
    if (decision.role == InstanceRole::Unguarded)
        std::fprintf(stderr, "running without the single-instance guard: %s\n", decision.note.c_str());

    HostOps ops;
    ops.open = [](const std::string& target) { return platform::open_with_default_handler(target); };

    // Decided before any web view exists: only a view made for automation can be handed out.
    const AutomationChoice automation = automation_choice(own_arguments(), std::getenv(std::string(kAutomationEnv).c_str()));
    if (!automation.note.empty()) std::fprintf(stderr, "%s\n", automation.note.c_str());
    if (automation.enabled) std::fprintf(stderr, "automation start: window main accepts a WebDriver session\n");

    // Named from the application id, so that the window's WM_CLASS (both halves) matches
    // StartupWMClass of the installed desktop entry and docks group the window with its
    // entry and icon. The name goes before GTK starts; the class after, since GTK's start
    // sets it to the capitalised name.
    g_set_prgname(context.identifier.c_str());

    // GTK is given an empty command line, so it neither parses nor rejects the launcher's own
    // switches.
    int argc = 0;
    char** argv = nullptr;
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        // The call can fail without filling in `error`, hence the fallback text.
        const std::string why = error && error->message ? error->message : "cannot open the display";
        program_fault(fmt::format("error while running the application: {}", why));
    }
    gdk_set_program_class(context.identifier.c_str());

    static GtkShellApp* app = new GtkShellApp(context, ops, automation.enabled);  // lives as long as the process
    g_app.store(app);
    app->create_main_window();
    app->start();
    gtk_main();

    const int code = app->exit_code();
    // Cleared before the state is torn down, so that a second start arriving from here on no
    // longer reaches the window.
    g_app.store(nullptr);
    app->bridge()->state().clear();  // flushes the log
    if (auto removed = uninstalled_data_root()) finish_data_removal(*removed);
    // `_Exit` runs no destructors, so the guard is released by hand. Coming after the data
    // removal, this keeps a new start from being admitted while the root is still being deleted.
    decision.guard.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaving this way skips static destructors and exit handlers, which could otherwise pull
    // objects from under threads that still run.
    std::_Exit(code);
}

}  // namespace qh::shell
