/* The peer of the start-up benchmark: the least a WebKitGTK window can do that the launcher
 * also does. One window, one web view, one page served from a custom scheme, one message
 * posted back. On that message it prints "page message <epoch seconds>" and keeps running
 * (idle) until it is killed, so that its memory can be read. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare</p><script>"
    "window.webkit.messageHandlers.bench.postMessage('ready');"
    "</script></body></html>";

static void on_scheme(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer unused) {
    (void)manager;
    (void)result;
    (void)unused;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("page message %lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", on_scheme, NULL, NULL);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "bench");

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/");
    gtk_main();
    return 0;
}
