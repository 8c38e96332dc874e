// GtkNativeWindow: the keys the window itself answers (reloading the page).
#include "framework/gtk/gtk_window.h"

namespace korvane::gtk {

gboolean GtkNativeWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    // Connected after GTK's own handling: the page has had the key first and did not use it (a page
    // may keep F5 or Ctrl+R for itself, as in a browser).
    const GdkModifierType modifiers =
        static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool control = (modifiers & GDK_CONTROL_MASK) != 0;
    const bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
    if ((modifiers & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
    bool reload = false;
    bool bypass_cache = false;
    if (key == GDK_KEY_F5) {
        reload = true;
        bypass_cache = control || shift;
    } else if (key == GDK_KEY_r && control) {
        reload = true;
        bypass_cache = shift;
    }
    if (!reload) return FALSE;
    auto* self = static_cast<GtkNativeWindow*>(data);
    // A reload of WebKit's own error text loads the address that failed.
    if (bypass_cache) {
        webkit_web_view_reload_bypass_cache(self->m_view);
    } else {
        webkit_web_view_reload(self->m_view);
    }
    return TRUE;
}

}  // namespace korvane::gtk
