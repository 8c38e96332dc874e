/*
 * Reads text or an image from the clipboard through GTK's asynchronous requests. Each request puts
 * the caller's callback in a heap object that travels through GTK as the user-data pointer; the
 * matching C callback takes it back into a unique_ptr, answers once and frees it. Images pass
 * through to_rgba, which checks format and size before it allocates the result.
 */
#include "framework/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace korvane::gtk {
namespace {

struct TextRequest {
    fw::Backend::ClipboardTextDone done;
};

struct ImageRequest {
    fw::Backend::ClipboardImageDone done;
    std::size_t max_bytes = 0;
};

// GTK passes null both when the clipboard holds no text and when fetching it failed, so the two
// give the same empty optional. An empty string is still a present value.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(data));
    if (text == nullptr) {
        request->done(std::optional<std::string>());
        return;
    }
    request->done(std::optional<std::string>(text));
}

Result<std::optional<fw::RgbaImage>> to_rgba(GdkPixbuf* pixbuf, std::size_t max_bytes) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        return Err("the clipboard image has an unsupported format");
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (width <= 0 || height <= 0) return std::optional<fw::RgbaImage>();
    // Computed in std::size_t, because the product can exceed an int. For example, 3840 x 2160 x 4
    // is 33,177,600 bytes, which passes a limit of 36 MiB (37,748,736).
    if (std::size_t{static_cast<unsigned>(width)} * static_cast<unsigned>(height) * 4 > max_bytes) {
        return Err("the clipboard image is too large");
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
    if (channels != (alpha ? 4 : 3)) return Err("the clipboard image has an unsupported format");
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    fw::RgbaImage image;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    std::size_t out = 0;
    for (int y = 0; y < height; ++y) {
        // Rows may end in padding, so each start comes from the stride and not from width times
        // channels: three RGB pixels fill 9 bytes, yet the next row may begin at 12.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
            image.rgba[out++] = pixel[0];
            image.rgba[out++] = pixel[1];
            image.rgba[out++] = pixel[2];
            // Without an alpha channel there is no fourth byte to read; the pixel becomes fully
            // opaque.
            image.rgba[out++] = alpha ? pixel[3] : 255;
        }
    }
    return std::optional<fw::RgbaImage>(std::move(image));
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<ImageRequest> request(static_cast<ImageRequest*>(data));
    if (pixbuf == nullptr) {
        request->done(std::optional<fw::RgbaImage>());
        return;
    }
    request->done(to_rgba(pixbuf, request->max_bytes));
}

}  // namespace

void read_clipboard_text(fw::Backend::ClipboardTextDone done) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_text(clipboard, on_text, new TextRequest{std::move(done)});
}

void read_clipboard_image(fw::Backend::ClipboardImageDone done, std::size_t max_bytes) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(clipboard, on_image, new ImageRequest{std::move(done), max_bytes});
}

}  // namespace korvane::gtk
