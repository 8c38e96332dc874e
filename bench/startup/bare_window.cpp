// The benchmark's reference: a bare WebKitGTK window, with nothing of the program around it, that
// loads one page. It trusts the given certificate for the page's host, as the demo build does.
//   bare-window URL HOST CERT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "bare_trust.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL HOST CERT\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = bare_trusting_context(argv[2], argv[3]);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The size of the program's main window (its compiled window configuration), so that both hold a
    // backing store of the same size.
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 960);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A load that fails says why on stderr, so a benchmark that waits in vain can tell.
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* failure, gpointer) {
                         std::fprintf(stderr, "load of %s failed: %s\n", uri, failure->message);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        view, "load-failed-with-tls-errors",
        G_CALLBACK(+[](WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer) {
            std::fprintf(stderr, "TLS errors (0x%x) loading %s\n", static_cast<unsigned>(flags), uri);
            return FALSE;
        }),
        nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
