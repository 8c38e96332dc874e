// The pop-over benchmark's reference: a bare WebKitGTK process with nothing of the program around it.
// Like the program, it first shows a main window (titled "Korvane", focused) on MAIN_URL, the page the
// program's main window shows; it grabs the same shortcut (Control+Shift+K) and, when it is pressed,
// builds a window as the shell builds its quick-add pop-over (880 x 720, undecorated, above the others,
// no taskbar entry) at X, Y, loads the page in it and shows it: what the program does at a pop-over's
// first showing. It trusts the given certificate for the pages' host, as the demo build does, and
// prints "ready" once the shortcut is grabbed.
//   bare-popover URL HOST CERT X Y MAIN_URL
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "../startup/bare_trust.h"

namespace {

struct Popover {
    const char* url;
    int x;
    int y;
    WebKitWebContext* context;
    GtkWidget* window = nullptr;
    KeyCode key = 0;
};

void show(Popover& popover) {
    if (popover.window == nullptr) {
        popover.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(popover.window);
        gtk_window_set_default_size(window, 880, 720);
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_move(window, popover.x, popover.y);
        GtkWidget* view = webkit_web_view_new_with_context(popover.context);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show(view);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), popover.url);
    }
    gtk_widget_show(popover.window);
    gtk_window_present(GTK_WINDOW(popover.window));
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* popover = static_cast<Popover*>(data);
    const XEvent* event = static_cast<const XEvent*>(native);
    if (event->type == KeyPress && event->xkey.keycode == popover->key) show(*popover);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL HOST CERT X Y MAIN_URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = bare_trusting_context(argv[2], argv[3]);

    // The main window at the size the program's gets on the benchmark's 1400 x 900 screen (the
    // benchmark moves it aside).
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), "Korvane");
    gtk_window_set_default_size(GTK_WINDOW(main_window), 1280, 900);
    GtkWidget* main_view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(main_window), main_view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), argv[6]);
    gtk_widget_show_all(main_window);
    gtk_window_present(GTK_WINDOW(main_window));

    Popover popover{argv[1], std::atoi(argv[4]), std::atoi(argv[5]), context};
    GdkWindow* root = gdk_get_default_root_window();
    Display* display = GDK_WINDOW_XDISPLAY(root);
    popover.key = XKeysymToKeycode(display, XK_k);
    // With and without CapsLock and NumLock, as the program grabs it.
    for (unsigned int locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(display, popover.key, ControlMask | ShiftMask | locks, GDK_WINDOW_XID(root), False,
                 GrabModeAsync, GrabModeAsync);
    }
    XSelectInput(display, GDK_WINDOW_XID(root), KeyPressMask);
    gdk_window_add_filter(root, on_root_event, &popover);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
