/* The fair peer of the start-up benchmark: a WebKitGTK window set up as the launcher sets up
 * its own (a web context with a profile folder and the document-viewer cache model, the
 * launcher's scheme registered as secure and CORS-enabled, a reply-carrying message handler,
 * and the same web settings: no GPU compositing, no page cache, no WebGL or media), loading
 * the launcher's own page from a folder (argv[1], the page build). There is no back end: each
 * message gets a null reply. On the first message it prints "page message <epoch seconds>"
 * and keeps running until it is killed, so that its memory can be read.
 *   bench_fair_window <page build folder> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char* page_dir;
static gboolean seen_message;

static const char* content_type_of(const char* path) {
    const char* dot = strrchr(path, '.');
    if (!dot) return "application/octet-stream";
    if (!strcmp(dot, ".html")) return "text/html";
    if (!strcmp(dot, ".js")) return "text/javascript";
    if (!strcmp(dot, ".css")) return "text/css";
    if (!strcmp(dot, ".woff2")) return "font/woff2";
    if (!strcmp(dot, ".svg")) return "image/svg+xml";
    if (!strcmp(dot, ".png")) return "image/png";
    if (!strcmp(dot, ".json")) return "application/json";
    return "application/octet-stream";
}

static void on_scheme(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || !strcmp(path, "/")) path = "/index.html";
    gchar* file = g_build_filename(page_dir, path, NULL);
    gchar* body = NULL;
    gsize size = 0;
    if (strstr(path, "..") || !g_file_get_contents(file, &body, &size, NULL)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the page build");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type_of(path));
    g_object_unref(stream);
    g_free(file);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer unused) {
    (void)manager;
    (void)unused;
    if (!seen_message) {
        seen_message = TRUE;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        printf("page message %lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
        fflush(stdout);
    }
    JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, ack);
    g_object_unref(ack);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: bench_fair_window <page build folder>\n");
        return 2;
    }
    page_dir = argv[1];

    gchar* base = g_build_filename(g_get_user_data_dir(), "bench-fair-window", NULL);
    gchar* cache = g_build_filename(base, "cache", NULL);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, NULL);
    g_free(base);
    g_free(cache);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, "quillhaven", on_scheme, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillhaven");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillhaven");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::qhIpc", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qhIpc", NULL);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "settings", settings, NULL));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillhaven://localhost/");
    gtk_main();
    return 0;
}
