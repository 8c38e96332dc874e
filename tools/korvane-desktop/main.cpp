// The desktop program: the application on the GTK 3 + WebKitGTK backend. Everything else (arguments,
// single instance, windows, tray) is the application's; this file only picks the backend.
#include "app/application.h"
#include "framework/gtk/gtk_backend.h"

int main(int argc, char** argv) {
    korvane::app::run(korvane::gtk::make_gtk_backend(), argc, argv);
}
