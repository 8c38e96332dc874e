// A stand-in web process for the page API's tests (ipc_bridge_test.cpp): a web-process module that
// sends its view page calls of the test's own making, as a web process that an exploit runs could.
// The test's view asks with a message "korvane-test-forge", parameters "(ay(ytt)tba(ytt)u)":
//   the call's text; where it goes: (0, 0, 0) inline, or (1, offset, size) written into the memfd at
//   offset and named there as size bytes, or (2, offset, size) the same with the text inline too; the
//   size of a memfd to carry beside it (0: none), made, written whole with the value 5 (then the text),
//   and sealed against every change unless the flag says not; the buffers, each (0, size, 0) inline
//   bytes of the value 7, or (1, offset, size) a part of the memfd; how many times to send the call.
// The calls' answers are not awaited; the forge message is answered once every call is sent.
// Built alone in its folder (tests/gtk/CMakeLists.txt), not instrumented, as a web process is not.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr unsigned kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The buffer list of one call: its inline buffers and its parts of the memfd (handle 0).
GVariant* buffer_list(GVariant* specs) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ayhtt)"));
    GVariantIter iter;
    g_variant_iter_init(&iter, specs);
    guint8 kind = 0;
    guint64 first = 0;
    guint64 second = 0;
    while (g_variant_iter_next(&iter, "(ytt)", &kind, &first, &second)) {
        if (kind == 0) {
            const std::vector<std::uint8_t> bytes(first, 7);
            g_variant_builder_add(
                &list, "(@ayhtt)",
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), -1, guint64{0},
                guint64{0});
        } else {
            g_variant_builder_add(&list, "(@ayhtt)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), 0, first,
                                  second);
        }
    }
    return g_variant_builder_end(&list);
}

// Writes `size` bytes of the value 5 into the memfd, so that its pages exist (a hole would cost
// nothing to map).
bool fill(int fd, std::uint64_t size) {
    const std::vector<std::uint8_t> block(std::size_t{1} << 20, 5);
    while (size > 0) {
        const ssize_t written = write(fd, block.data(), std::min<std::uint64_t>(size, block.size()));
        if (written <= 0) return false;
        size -= static_cast<std::uint64_t>(written);
    }
    return true;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "korvane-test-forge") != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ay(ytt)tba(ytt)u)")))
        return FALSE;
    GVariant* text = g_variant_get_child_value(parameters, 0);
    guint8 text_kind = 0;
    guint64 text_offset = 0;
    guint64 text_size = 0;
    g_variant_get_child(parameters, 1, "(ytt)", &text_kind, &text_offset, &text_size);
    guint64 file_size = 0;
    g_variant_get_child(parameters, 2, "t", &file_size);
    gboolean sealed = TRUE;
    g_variant_get_child(parameters, 3, "b", &sealed);
    GVariant* specs = g_variant_get_child_value(parameters, 4);
    guint32 count = 0;
    g_variant_get_child(parameters, 5, "u", &count);
    gsize text_length = 0;
    const void* text_bytes = g_variant_get_fixed_array(text, &text_length, 1);
    for (guint32 i = 0; i < count; ++i) {
        GUnixFDList* fds = nullptr;
        if (file_size > 0) {
            const int fd = memfd_create("korvane-test-forge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            const bool written =
                fd >= 0 && fill(fd, file_size) &&
                (text_kind == 0 || pwrite(fd, text_bytes, text_length, static_cast<off_t>(text_offset)) ==
                                       static_cast<ssize_t>(text_length));
            if (written && (!sealed || fcntl(fd, F_ADD_SEALS, kAllSeals) == 0)) {
                fds = g_unix_fd_list_new();
                g_unix_fd_list_append(fds, fd, nullptr);
            }
            if (fd >= 0) close(fd);
        }
        GVariant* text_entry =
            text_kind == 0
                ? g_variant_new("(@ayhtt)", text, -1, guint64{0}, guint64{0})
                : g_variant_new(
                      "(@ayhtt)",
                      text_kind == 2 ? text : g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                      0, text_offset, text_size);
        GVariant* call =
            g_variant_new("(t@(ayhtt)@a(ayhtt))", static_cast<guint64>(webkit_web_page_get_id(page)),
                          text_entry, buffer_list(specs));
        WebKitUserMessage* forged = fds != nullptr
                                        ? webkit_user_message_new_with_fd_list("korvane-page-call", call, fds)
                                        : webkit_user_message_new("korvane-page-call", call);
        if (fds != nullptr) g_object_unref(fds);
        webkit_web_page_send_message_to_view(page, forged, nullptr, nullptr, nullptr);
    }
    g_variant_unref(specs);
    g_variant_unref(text);
    webkit_user_message_send_reply(message, webkit_user_message_new("korvane-test-forged", nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
