/*
 * Gives every later GTK window one shared identity, a window class and a default icon list, from
 * data linked into the program. The PNG bytes of each size lie between a begin and an end symbol;
 * they are decoded into pixbufs and handed to GTK as one list. The class is set on each call, the
 * icons only on the first.
 */
#include "framework/gtk/window_icon.h"

#include <gtk/gtk.h>

#include <cstdint>

#include "korvane/build_config.h"

// The rendered icons (src/CMakeLists.txt assembles them into this library).
#define KORVANE_CARRIED_ICON(size)                                      \
    extern "C" const std::uint8_t korvane_window_icon_##size##_begin[]; \
    extern "C" const std::uint8_t korvane_window_icon_##size##_end[];
KORVANE_CARRIED_ICON(16)
KORVANE_CARRIED_ICON(32)
KORVANE_CARRIED_ICON(48)
KORVANE_CARRIED_ICON(64)
KORVANE_CARRIED_ICON(128)
KORVANE_CARRIED_ICON(256)
#undef KORVANE_CARRIED_ICON

namespace korvane::gtk {

namespace {

struct CarriedIcon {
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

// Returns a reference the caller must release, or null when the bytes do not decode.
GdkPixbuf* decode(const CarriedIcon& icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, icon.begin, static_cast<gsize>(icon.end - icon.begin), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns, so without this extra reference the unref below
        // would free it.
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

const char* program_window_class() {
    return build_config::kProductName;
}

void set_program_window_identity() {
    // The window's instance name: the executable's name, where nothing named the program yet.
    if (g_get_prgname() == nullptr) g_set_prgname("korvane");
    gdk_set_program_class(program_window_class());
    // A static initialiser runs once per process, so later calls skip the decoding. A size that
    // fails to decode is left out and not tried again.
    static const bool icons_set = [] {
        const CarriedIcon icons[] = {
            {korvane_window_icon_16_begin, korvane_window_icon_16_end},
            {korvane_window_icon_32_begin, korvane_window_icon_32_end},
            {korvane_window_icon_48_begin, korvane_window_icon_48_end},
            {korvane_window_icon_64_begin, korvane_window_icon_64_end},
            {korvane_window_icon_128_begin, korvane_window_icon_128_end},
            {korvane_window_icon_256_begin, korvane_window_icon_256_end},
        };
        GList* list = nullptr;
        for (const CarriedIcon& icon : icons) {
            if (GdkPixbuf* pixbuf = decode(icon)) list = g_list_append(list, pixbuf);
        }
        gtk_window_set_default_icon_list(list);
        // GTK keeps its own references to the pixbufs, so the list and the ones taken in decode
        // are released here.
        g_list_free_full(list, g_object_unref);
        return true;
    }();
    (void)icons_set;
}

}  // namespace korvane::gtk
